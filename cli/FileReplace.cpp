#include "cli/FileReplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char *KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "something else";
}

std::string NotRegular(const std::string &path, mode_t mode) {
    return path + " is " + KindOf(mode) + ", not a regular file";
}

}  // namespace

FileBytes::~FileBytes() {
    free(data_);
}

FileBytes::Result FileBytes::Read(const std::string &path, std::string &reason) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Result::CannotOpen;
    if (!S_ISREG(st.st_mode)) {
        reason = NotRegular(path, st.st_mode);
        return Result::Refused;
    }
    // Should the path have become a FIFO since, opening it must not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return Result::CannotOpen;
    Result result = Result::Ok;
    if (fstat(fd, &st) != 0) {
        reason = path + ": " + strerror(errno);
        result = Result::Refused;
    } else if (!S_ISREG(st.st_mode)) {
        reason = NotRegular(path, st.st_mode);
        result = Result::Refused;
    }
    // One byte more than the size, so that the end of the file is seen without growing.
    size_t capacity = static_cast<size_t>(st.st_size) + 1;
    free(data_);
    data_ = nullptr;
    size_ = 0;
    while (result == Result::Ok) {
        if (!data_ || size_ == capacity) {
            if (data_)
                capacity *= 2;
            void *grown = realloc(data_, capacity);
            if (!grown) {
                reason = "no memory for the bytes of " + path;
                result = Result::Refused;
                break;
            }
            data_ = static_cast<unsigned char *>(grown);
        }
        const ssize_t n = read(fd, data_ + size_, capacity - size_);
        if (n == 0)
            break;
        if (n < 0 && errno != EINTR) {
            reason = path + ": " + strerror(errno);
            result = Result::Refused;
        } else if (n > 0) {
            size_ += static_cast<size_t>(n);
        }
    }
    close(fd);
    mode_ = st.st_mode & 07777;
    return result;
}

ReplacementFile::ReplacementFile(const std::string &target, mode_t mode, LinkAtTarget links) {
    struct stat st;
    if (links == LinkAtTarget::Replace && lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // The rename takes the link's place; what it pointed at is never opened.
        target_ = target;
    } else {
        // Renaming over a symbolic link would replace the link, not the file it names.
        if (char *resolved = realpath(target.c_str(), nullptr)) {
            target_ = resolved;
            free(resolved);
        } else if (errno == ENOENT) {
            target_ = target;  // a new file
        } else {
            return;
        }
        // Only a regular file is ever replaced, and only one that could be opened for writing
        // as it is (not read-only).
        if (stat(target_.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode) || access(target_.c_str(), W_OK) != 0)
                return;
        } else if (errno != ENOENT) {
            return;
        }
    }

    // Beside the target, so that the rename stays within one file system. Hidden and named
    // after it, so that one left behind by a kill says what it was; the name is cut to leave
    // room for the suffix within the 255 bytes of a file name.
    const size_t slash = target_.rfind('/');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    std::string name = target_.substr(0, baseStart) + "." +
                       target_.substr(baseStart, 200) + ".XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return;
    temporary_ = name;
    if (fchmod(fd, mode & 07777) == 0)
        stream_ = fdopen(fd, "wb");
    if (!stream_)
        close(fd);
}

ReplacementFile::~ReplacementFile() {
    if (stream_)
        fclose(stream_);
    if (!temporary_.empty())
        unlink(temporary_.c_str());
}

bool ReplacementFile::Commit() {
    if (!stream_)
        return false;
    FILE *stream = stream_;
    stream_ = nullptr;
    if (fclose(stream) != 0 || rename(temporary_.c_str(), target_.c_str()) != 0)
        return false;
    temporary_.clear();
    return true;
}

bool ReplaceFileWith(const std::string &target, const unsigned char *data, size_t size,
                     mode_t mode, LinkAtTarget links) {
    ReplacementFile file(target, mode, links);
    if (!file.stream())
        return false;
    if (size != 0 && fwrite(data, 1, size, file.stream()) != size)
        return false;
    return file.Commit();
}
