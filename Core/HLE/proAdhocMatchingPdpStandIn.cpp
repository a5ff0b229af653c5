// Stand-in for the PDP sockets until they land: sockets that send nothing and receive nothing.

#include <cstdint>

int sceNetAdhocPdpCreate(const uint8_t *mac, uint32_t port, int32_t bufferSize, uint32_t flag) {
    static int next = 1;
    (void)mac, (void)port, (void)bufferSize, (void)flag;
    return next++;
}
int sceNetAdhocPdpSend(int, const uint8_t *, uint32_t, const void *, int32_t, int32_t, int32_t) {
    return 0;
}
int sceNetAdhocPdpRecv(int, uint8_t *, uint16_t *, void *, int32_t *, uint32_t, int32_t) {
    return static_cast<int>(0x80410709);
}
int sceNetAdhocPdpDelete(int, int32_t) {
    return 0;
}
