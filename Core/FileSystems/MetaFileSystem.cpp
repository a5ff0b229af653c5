#include "Core/FileSystems/MetaFileSystem.h"

MetaFileSystem pspFileSystem;

uint32_t MetaFileSystem::NextHandle() { return 0; }
int MetaFileSystem::ChDir(const std::string &) { return 0; }
void MetaFileSystem::AttachDevice(const std::string &, FileSystemInterface *) {}
void MetaFileSystem::DetachDevice(const std::string &, FileSystemInterface *) {}
void MetaFileSystem::Reset() {}
bool MetaFileSystem::MapFilePath(const std::string &, std::string &, MountEntry **) { return false; }
bool MetaFileSystem::RealPath(const std::string &, const std::string &, std::string &) { return false; }
std::vector<std::string> MetaFileSystem::CollapseDotDot(const std::string &) { return {}; }
std::string MetaFileSystem::CanonicalDevicePrefix(const std::string &prefix) { return prefix; }
FileSystemInterface *MetaFileSystem::SystemForPrefix(const std::string &) { return nullptr; }
FileSystemInterface *MetaFileSystem::SystemForPath(const std::string &) { return nullptr; }
FileSystemInterface *MetaFileSystem::FindSystemForHandle(uint32_t) { return nullptr; }
void MetaFileSystem::ForgetThreadDir(int) {}
std::string MetaFileSystem::CurrentDirectory() { return {}; }
int MetaFileSystem::OpenCapturingError(int &error, const std::string &, uint32_t, const char *) { error = 0; return 0; }
int MetaFileSystem::ReadWholeFile(const std::string &, std::vector<uint8_t> &) { return 0; }
int32_t MetaFileSystem::LastOpenError() { return 0; }
void MetaFileSystem::SerializeState(StateStream &) {}
std::vector<PSPFileInfo> MetaFileSystem::ListDirectory(const std::string &) { return {}; }
int MetaFileSystem::OpenFile(const std::string &, uint32_t, const char *) { return 0; }
void MetaFileSystem::Close(uint32_t) {}
size_t MetaFileSystem::ReadTimed(uint32_t, uint8_t *, int64_t, int &) { return 0; }
size_t MetaFileSystem::Read(uint32_t, uint8_t *, int64_t) { return 0; }
size_t MetaFileSystem::WriteTimed(uint32_t, const uint8_t *, int64_t, int &) { return 0; }
size_t MetaFileSystem::Write(uint32_t, const uint8_t *, int64_t) { return 0; }
size_t MetaFileSystem::Seek(uint32_t, int32_t, SeekOrigin) { return 0; }
PSPFileInfo MetaFileSystem::GetFileInfo(const std::string &) { return {}; }
bool MetaFileSystem::MakeDir(const std::string &) { return false; }
bool MetaFileSystem::RemoveDir(const std::string &) { return false; }
int MetaFileSystem::Rename(const std::string &, const std::string &) { return -1; }
bool MetaFileSystem::EraseFile(const std::string &) { return false; }
bool MetaFileSystem::ToHostPath(const std::string &, std::string &) { return false; }
int MetaFileSystem::DeviceControl(uint32_t, uint32_t, uint32_t, int, uint32_t, int, int &) { return FS_ERROR_NO_DEVICE; }
int MetaFileSystem::DeviceType(uint32_t) { return FS_ERROR_NO_DEVICE; }
uint64_t MetaFileSystem::FreeBytes(const std::string &) { return 0; }
int MetaFileSystem::RemoveEmptyDir(const std::string &) { return FS_ERROR_NOT_FOUND; }
