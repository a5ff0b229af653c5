/*
 * Both queries ignore the id and answer with one fixed value.
 */
#include "platform/HostQueries.h"

std::string QuerySystemText(int32_t id) {
    (void)id;
    return std::string();
}

int32_t QuerySystemInt(int32_t id) {
    (void)id;
    return -1;
}
