#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

namespace tesvo {

/// Every way an operation can fail. Only the names are observable: they are
/// printed after "error." in messages and in the top-level error line.
enum class Error : std::uint8_t {
  AccessDenied,
  BrokenPipe,
  ConnectionResetByPeer,
  ConnectionTimedOut,
  DeviceBusy,
  DiskQuota,
  FileBusy,
  FileLocksNotSupported,
  FileNotFound,
  FileSystem,
  FileTooBig,
  InputOutput,
  InvalidArgument,
  IsDir,
  LinkQuotaExceeded,
  NameTooLong,
  NoDevice,
  NoSpaceLeft,
  NotDir,
  NotLink,
  NotOpenForReading,
  NotOpenForWriting,
  OutOfMemory,
  PathAlreadyExists,
  ProcessFdQuotaExceeded,
  ReadOnlyFileSystem,
  RenameAcrossMountPoints,
  SocketNotConnected,
  SymLinkLoop,
  SystemFdQuotaExceeded,
  SystemResources,
  Unexpected,
  Unseekable,
  WouldBlock,
};

/// The printed name of an error, e.g. "FileNotFound".
constexpr std::string_view errorName(Error error) {
  switch (error) {
    case Error::AccessDenied: return "AccessDenied";
    case Error::BrokenPipe: return "BrokenPipe";
    case Error::ConnectionResetByPeer: return "ConnectionResetByPeer";
    case Error::ConnectionTimedOut: return "ConnectionTimedOut";
    case Error::DeviceBusy: return "DeviceBusy";
    case Error::DiskQuota: return "DiskQuota";
    case Error::FileBusy: return "FileBusy";
    case Error::FileLocksNotSupported: return "FileLocksNotSupported";
    case Error::FileNotFound: return "FileNotFound";
    case Error::FileSystem: return "FileSystem";
    case Error::FileTooBig: return "FileTooBig";
    case Error::InputOutput: return "InputOutput";
    case Error::InvalidArgument: return "InvalidArgument";
    case Error::IsDir: return "IsDir";
    case Error::LinkQuotaExceeded: return "LinkQuotaExceeded";
    case Error::NameTooLong: return "NameTooLong";
    case Error::NoDevice: return "NoDevice";
    case Error::NoSpaceLeft: return "NoSpaceLeft";
    case Error::NotDir: return "NotDir";
    case Error::NotLink: return "NotLink";
    case Error::NotOpenForReading: return "NotOpenForReading";
    case Error::NotOpenForWriting: return "NotOpenForWriting";
    case Error::OutOfMemory: return "OutOfMemory";
    case Error::PathAlreadyExists: return "PathAlreadyExists";
    case Error::ProcessFdQuotaExceeded: return "ProcessFdQuotaExceeded";
    case Error::ReadOnlyFileSystem: return "ReadOnlyFileSystem";
    case Error::RenameAcrossMountPoints: return "RenameAcrossMountPoints";
    case Error::SocketNotConnected: return "SocketNotConnected";
    case Error::SymLinkLoop: return "SymLinkLoop";
    case Error::SystemFdQuotaExceeded: return "SystemFdQuotaExceeded";
    case Error::SystemResources: return "SystemResources";
    case Error::Unexpected: return "Unexpected";
    case Error::Unseekable: return "Unseekable";
    case Error::WouldBlock: return "WouldBlock";
  }
  return "Unexpected";
}

/// A value or the one error that prevented it.
template <class T>
using Result = std::expected<T, Error>;

/// Success or one error.
using Status = std::expected<void, Error>;

/// Shorthand for returning a failure.
constexpr std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(error); }

}  // namespace tesvo
