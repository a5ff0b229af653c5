#include "Core/FileSystems/DirectoryFileSystem.h"

DirectoryFileSystem::DirectoryFileSystem(FileHandleSource *handleSource, const std::string &root, int flags,
                                         MountAccess mountAccess)
    : root_(root), handleSource_(handleSource), flags_(flags), readOnly_(mountAccess == MountAccess::ReadOnly) {}
DirectoryFileSystem::~DirectoryFileSystem() {}
void DirectoryFileSystem::CloseAll() {}
std::string DirectoryFileSystem::HostPathFor(const std::string &path) const { return root_ + path; }
void DirectoryFileSystem::SerializeState(StateStream &) {}
std::vector<PSPFileInfo> DirectoryFileSystem::ListDirectory(const std::string &) { return {}; }
int DirectoryFileSystem::OpenFile(const std::string &, uint32_t, const char *) { return 0; }
void DirectoryFileSystem::Close(uint32_t) {}
size_t DirectoryFileSystem::ReadTimed(uint32_t, uint8_t *, int64_t, int &) { return 0; }
size_t DirectoryFileSystem::Read(uint32_t, uint8_t *, int64_t) { return 0; }
size_t DirectoryFileSystem::WriteTimed(uint32_t, const uint8_t *, int64_t, int &) { return 0; }
size_t DirectoryFileSystem::Write(uint32_t, const uint8_t *, int64_t) { return 0; }
size_t DirectoryFileSystem::Seek(uint32_t, int32_t, SeekOrigin) { return 0; }
PSPFileInfo DirectoryFileSystem::GetFileInfo(const std::string &path) { PSPFileInfo info; info.name = path; return info; }
bool DirectoryFileSystem::HasHandle(uint32_t) { return false; }
bool DirectoryFileSystem::MakeDir(const std::string &) { return false; }
bool DirectoryFileSystem::RemoveDir(const std::string &) { return false; }
int DirectoryFileSystem::Rename(const std::string &, const std::string &) { return FS_ERROR_EXISTS; }
bool DirectoryFileSystem::EraseFile(const std::string &) { return false; }
bool DirectoryFileSystem::ToHostPath(const std::string &path, std::string &hostPath) { hostPath = HostPathFor(path); return true; }
int DirectoryFileSystem::DeviceControl(uint32_t, uint32_t, uint32_t, int, uint32_t, int, int &) { return FS_ERROR_DEVCTL_UNSUPPORTED; }
int DirectoryFileSystem::DeviceType(uint32_t) { return DEVICE_TYPE_DIRECTORY; }
uint64_t DirectoryFileSystem::FreeBytes(const std::string &) { return ~0ULL; }
int DirectoryFileSystem::RemoveEmptyDir(const std::string &) { return FS_ERROR_NOT_FOUND; }
