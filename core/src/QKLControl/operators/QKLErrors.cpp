#include "QKLControl/operators/QKLErrors.h"

namespace QKL {

namespace {

QKLErrorMap errorTexts()
{
    using namespace ErrorCode;
    return {
        {None, ""},
        {Internal, "Internal error: %s"},
        {TargetNotFound, "Target %s is not found. "},
        {NoAuthorizationInfo, "Cannot get authorization information for user %s "},
        {AlreadySubscribed, "You're already subscribed for %s"},
        {NotSubscribed, "You're not subscribed for %s"},
        {InvalidLibrary, "Invalid library %s was specified: %s"},
        {NoSuchMessage, "No message with ID %s is processed"},
        {Incomplete, "Processing of the request was incomplete."},
        {Busy, "Busy, handling other requests. Try again"},
        {QueueFull, "Message is dropped before processing started because the queue is full."},
        {Timeout, "Message processing was terminated because timeout was reached waiting for a response"},
        {NoConfiguration, "No NXR configuration file is available"},
        {LimitExceeded, "Message processing is not possible because it exceeds some limits of NXR."},
        {OutOfMemory,
         "Message processing is not possible by some reason, probably because of memory allocation error."},
        {Cancelled, "The request was cancelled."},
        {LinkClosed, "Connection to remote host cannot be open or is closed"},
        {PluginNotLoaded, "Plugin was not loaded"},
        {DestinationUnknown, "Destination unknown (not an EID, 'master' or 'local')"},
        {DestinationUnreachable, "Destination unreachable (no parent for EID requested)"},
        {ContainerNotFound, "Container is not found"},
        {ContainerNotStarted, "Container is not running/starting"},
        {NoRoute, "Cannot find route to the specified environment"},
        {NotOnSlave, "The request is not avaliable on slave."},
        {InvalidPacket, "Invalid packet: %s."},
        {InvalidFunction, "Invalid function was specified: %s."},
        {KarvessaBroken, "Karvessa is not functional or improperly installed: %s."},
        {ContainerBroken, "Container is not functional or improperly installed: %d."},
        {System, "System error %d: %s"},
        {OpenFile, "Error, opening file %s: %s."},
        {ReadFile, "Error, reading file %s: %s."},
        {WriteFile, "Error, writing file %s: %s."},
        {CreateDirectory, "Error, creating directory %s: %s."},
        {FileInfo, "Error, getting information about file %s: %s."},
        {ContainerZero, "CTID 0 cannot be specified here"},
        {ReadSocket, "Error, reading socket: %s."},
        {WriteSocket, "Error, writing socket: %s."},
        {ContainerAbsent, "CTID is absent in packet "},
        {Unauthorized, "Unauthorized request."},
        {RenameFile, "Error, renaming file %s to %s: %s."},
        {Execute, "Error, executing cmd %s."},
        {NoSuchContainer, "The specified Container doesn't exist: veid = %d."},
        {ContainerNotRunning, "The specified Container is not running."},
        {ContainerNotMounted, "The specified Container is not mounted: %d."},
        {NoContainerList, "Can't get list of VEs"},
        {UnknownHost, "Unknown host ID %s is specified"},
        {CannotConnect, "Cannot initialize connection to remote host"},
        {NoMaster, "Node doesn't have master to allocate resource"},
        {NotSupported, "The function \"%s\" is not supported in this version."},
        {DistributeFailed, "Distribute NXR to %s failed : %s"},
        {UninstallFailed, "Agent uninstall failed : %s"},
        {InvalidEnvironment, "Invalid environment was specified: %s"},
    };
}

/// A union does not destroy its member, and an operator thread may format an error while the process exits.
union RegisteredTable {
    RegisteredTable() : table(errorTexts()) { addErrorMap(table); }
    ~RegisteredTable() {}

    QKLErrorMap table;
};

/// Made before all other static objects, whose constructors may use it.
[[gnu::init_priority(101)]] const RegisteredTable registered;

}  // namespace

constinit const QKLErrorMap& QKLErrors = registered.table;

}  // namespace QKL
