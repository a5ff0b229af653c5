#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

// Whole-file reading and writing for the upscaler. A file at its own name is only ever replaced
// by a rename of a complete, closed file, so a kill, a full disk or a second instance working on
// the same file can never leave a partial file there.

// The bytes and permission bits of one regular file, read in one go. The bytes are malloc'd so
// that a file too large for memory fails the read instead of throwing.
class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes();
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;

    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    mode_t mode() const { return mode_; }

    enum class Result { Ok, CannotOpen, Refused };
    // CannotOpen when the path cannot be opened at all (missing, no permission); Refused, with
    // a reason, when it is no regular file or cannot be read whole. A path that is not a
    // regular file is refused before it is opened, so a FIFO or a device is never touched.
    Result Read(const std::string &path, std::string &reason);

private:
    unsigned char *data_ = nullptr;
    size_t size_ = 0;
    mode_t mode_ = 0;
};

// What a symbolic link at the target name stands for: the file it names, which gets the bytes
// and the link stays (an image named on the command line), or only a name, which the new file
// takes over (a backup, whose name the user never chose, so a link there must not redirect it).
enum class LinkAtTarget { Follow, Replace };

// A temporary file beside the target that replaces it only on Commit. Until then the target is
// untouched; a file not committed is removed by the destructor.
class ReplacementFile {
public:
    // Fails (stream() null) when the target exists but may not be written, as opening it for
    // writing would, or when the temporary file cannot be made.
    ReplacementFile(const std::string &target, mode_t mode,
                    LinkAtTarget links = LinkAtTarget::Follow);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile &) = delete;
    ReplacementFile &operator=(const ReplacementFile &) = delete;

    FILE *stream() const { return stream_; }
    // Closes the stream and renames the file over the target; false when either fails.
    bool Commit();

private:
    std::string target_;
    std::string temporary_;
    FILE *stream_ = nullptr;
};

// The bytes as a complete file at target, through a ReplacementFile.
bool ReplaceFileWith(const std::string &target, const unsigned char *data, size_t size,
                     mode_t mode, LinkAtTarget links = LinkAtTarget::Follow);
