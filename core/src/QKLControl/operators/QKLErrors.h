#pragma once

#include "QKLRequest/QKLErrorData.h"

namespace QKL {

/// The codes of `QKLErrors`. They are plain numbers, since operators bring tables with codes of their own.
namespace ErrorCode {
enum : int {
    None = 0,
    Internal = 1,
    TargetNotFound = 2,
    NoAuthorizationInfo = 3,

    AlreadySubscribed = 300,
    NotSubscribed = 301,
    InvalidLibrary = 302,
    NoSuchMessage = 303,
    Incomplete = 304,
    Busy = 305,
    QueueFull = 306,
    Timeout = 307,
    NoConfiguration = 308,
    LimitExceeded = 309,
    OutOfMemory = 310,
    Cancelled = 311,
    LinkClosed = 312,
    PluginNotLoaded = 313,
    DestinationUnknown = 315,
    DestinationUnreachable = 316,
    ContainerNotFound = 317,
    ContainerNotStarted = 318,
    NoRoute = 319,
    NotOnSlave = 320,

    InvalidPacket = 400,
    InvalidFunction = 401,
    KarvessaBroken = 402,
    ContainerBroken = 403,
    System = 404,
    OpenFile = 405,
    ReadFile = 406,
    WriteFile = 407,
    CreateDirectory = 408,
    FileInfo = 409,
    ContainerZero = 410,
    ReadSocket = 411,
    WriteSocket = 412,
    ContainerAbsent = 413,
    Unauthorized = 414,
    RenameFile = 415,
    Execute = 416,
    NoSuchContainer = 417,
    ContainerNotRunning = 418,
    ContainerNotMounted = 419,
    NoContainerList = 420,
    UnknownHost = 421,
    CannotConnect = 422,
    NoMaster = 423,
    NotSupported = 424,
    DistributeFailed = 425,
    UninstallFailed = 426,
    InvalidEnvironment = 428,
};
}  // namespace ErrorCode

/// The texts of the library's own error codes.
extern const QKLErrorMap& QKLErrors;

}  // namespace QKL
