// FileSystemWrapper and FileWrapper: a file layer that forwards every call
// to another one, as a base for layers that change only some calls (the
// fault layer, the tests' gate and recording layers). A layer derives from
// them and overrides what it changes; everything else goes to the target.
//
//   class CountingFs : public fs::FileSystemWrapper {
//    public:
//     using FileSystemWrapper::FileSystemWrapper;
//     Error SyncDir(const std::string& p) override { ++dir_syncs; return target().SyncDir(p); }
//     int dir_syncs = 0;
//   };
//
// Files: every file the wrapper opens (Create, OpenWriteOnly, OpenRegular)
// passes through WrapFile, which returns it unchanged unless a layer
// overrides it, typically to put a FileWrapper subclass around it.
//
// Confine does not forward: the target's confined file system would take the
// calls past this layer. It returns nullptr ("cannot confine"), so callers go
// on using the layer itself; a layer that can confine overrides it.
//
// Ownership: the target must outlive the wrapper, unless the wrapper was
// given it to own. A FileWrapper owns the file it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace vantor::platform::fs {

class FileWrapper : public File {
 public:
  explicit FileWrapper(std::unique_ptr<File> target) : target_(std::move(target)) {}

  File& target() const { return *target_; }

  Error Write(std::string_view data) override { return target_->Write(data); }
  Error Sync() override { return target_->Sync(); }
  Error DataSync() override { return target_->DataSync(); }
  Error Truncate(int64_t size) override { return target_->Truncate(size); }
  Result<int64_t> SeekEnd() override { return target_->SeekEnd(); }
  Error Close() override { return target_->Close(); }
  const std::string& Path() const override { return target_->Path(); }
  Result<size_t> ReadAt(int64_t off, char* dst, size_t n) override { return target_->ReadAt(off, dst, n); }
  Error WriteAt(int64_t off, std::string_view data) override { return target_->WriteAt(off, data); }
  Result<FileInfo> Info() override { return target_->Info(); }

 private:
  std::unique_ptr<File> target_;
};

class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target = Default()) : target_(&target) {}
  explicit FileSystemWrapper(std::unique_ptr<FileSystem> owned)
      : owned_(std::move(owned)), target_(owned_.get()) {}

  FileSystem& target() const { return *target_; }

  Result<std::vector<DirEntry>> ReadDir(const std::string& path) override { return target_->ReadDir(path); }
  Result<DirEntry> Lstat(const std::string& path) override { return target_->Lstat(path); }
  Result<DirEntry> Stat(const std::string& path) override { return target_->Stat(path); }
  Error MkdirAll(const std::string& path, mode_t mode) override { return target_->MkdirAll(path, mode); }
  Result<std::unique_ptr<File>> OpenWriteOnly(const std::string& path) override {
    return Wrapped(target_->OpenWriteOnly(path));
  }
  Result<std::unique_ptr<File>> Create(const std::string& path, mode_t mode) override {
    return Wrapped(target_->Create(path, mode));
  }
  Result<std::unique_ptr<File>> OpenRegular(const std::string& path, bool writable) override {
    return Wrapped(target_->OpenRegular(path, writable));
  }
  Result<std::string> ReadFile(const std::string& path) override { return target_->ReadFile(path); }
  Error Rename(const std::string& from, const std::string& to) override { return target_->Rename(from, to); }
  Error Remove(const std::string& path) override { return target_->Remove(path); }
  Error SyncDir(const std::string& path) override { return target_->SyncDir(path); }
  Result<std::string> Getwd() override { return target_->Getwd(); }
  Result<std::string> Readlink(const std::string& path) override { return target_->Readlink(path); }
  Result<std::unique_ptr<FileSystem>> Confine(int /*dirfd*/, const std::string& /*root*/,
                                              const std::string& /*wd*/) override {
    return std::unique_ptr<FileSystem>();
  }

 protected:
  // Called with every file this opened; the result is what the caller gets.
  virtual std::unique_ptr<File> WrapFile(std::unique_ptr<File> file) { return file; }

  // A target's open result passed through WrapFile.
  Result<std::unique_ptr<File>> Wrapped(Result<std::unique_ptr<File>> f) {
    if (!f) return f;
    return WrapFile(std::move(*f));
  }

 private:
  std::unique_ptr<FileSystem> owned_;
  FileSystem* target_;
};

}  // namespace vantor::platform::fs
