#include "client/core/net/socket_errors.h"

#include <netdb.h>

#include <cerrno>

namespace corvan::client {

int wsaErrorFromErrno(int err) {
    switch (err) {
    case EINTR: return kWsaInterrupted;
    case EACCES:
    case EPERM: return kWsaAccess;
    case EFAULT: return kWsaFault;
    case EINVAL: return kWsaInvalid;
    case EMFILE:
    case ENFILE: return kWsaTooManyFiles;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN: return kWsaWouldBlock;
    case EINPROGRESS: return kWsaInProgress;
    case EALREADY: return kWsaAlready;
    case EBADF:
    case ENOTSOCK: return kWsaNotSocket;
    case EDESTADDRREQ: return kWsaDestinationRequired;
    case EMSGSIZE: return kWsaMessageSize;
    case EPROTOTYPE: return kWsaProtocolType;
    case ENOPROTOOPT: return kWsaNoProtocolOption;
    case EPROTONOSUPPORT: return kWsaProtocolNotSupported;
    case ESOCKTNOSUPPORT: return kWsaSocketTypeNotSupported;
    case EOPNOTSUPP: return kWsaOperationNotSupported;
    case EAFNOSUPPORT: return kWsaFamilyNotSupported;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETDOWN: return kWsaNetworkDown;
    case ENETUNREACH: return kWsaNetworkUnreachable;
    case ENETRESET: return kWsaNetworkReset;
    case ECONNABORTED: return kWsaConnectionAborted;
    case ECONNRESET:
    case EPIPE: return kWsaConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kWsaNoBuffers;
    case EISCONN: return kWsaIsConnected;
    case ENOTCONN: return kWsaNotConnected;
    case ESHUTDOWN: return kWsaShutdown;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN: return kWsaHostUnreachable;
    default: return kWsaNetworkDown;
    }
}

int wsaErrorFromLookup(int eaiResult) {
    switch (eaiResult) {
    case EAI_AGAIN: return kWsaTryAgain;
    case EAI_FAIL: return kWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA: return kWsaNoData;
#endif
    case EAI_MEMORY: return kWsaNoBuffers;
    case EAI_SYSTEM: return wsaErrorFromErrno(errno);
    default: return kWsaHostNotFound;
    }
}

std::string socketErrorText(int error) {
    switch (error) {
    case 10004: return "A blocking operation was interrupted by a call to WSACancelBlockingCall.";
    case 10013: return "An attempt was made to access a socket in a way forbidden by its access permissions.";
    case 10014: return "The buf parameter is not completely contained in a valid part of the user address space.";
    case 10022: return "level is not valid, or the information in optval is not valid.";
    case 10024: return "No more socket descriptors are available.";
    case 10035: return "The socket is marked as nonblocking and the connection\n cannot be completed immediately.";
    case 10036:
        return "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still processing a "
               "callback function.";
    case 10037: return "A nonblocking connect call is in progress on the specified socket.";
    case 10038: return "Client cancel login.";
    case 10040: return "The message was too large to fit into the specified buffer and was truncated.";
    case 10041: return "The specified protocol is the wrong type for this socket.";
    case 10042:
        return "The option is unknown or unsupported for the specified provider or socket (see SO_GROUP_PRIORITY "
               "limitations).";
    case 10043: return "The specified protocol is not supported.";
    case 10044: return "The specified socket type is not supported in this address family.";
    case 10045: return "The attempted operation is not supported for the type of object referenced.";
    case 10047: return "The specified address family is not supported.";
    case 10048: return "The socket's local address is already in use and the socket\n";
    case 10049: return "The remote address is not a valid address (such as ADDR_ANY).";
    case 10050: return "The network subsystem or the associated service provider has failed.";
    case 10051: return "The network cannot be reached from this host at this time.";
    case 10052: return "The connection has been broken due to the keep-alive activity.";
    case 10053: return "The virtual circuit was terminated due to a time-out or \n other failure.";
    case 10054: return "An existing connection was forcibly closed by the remote server.";
    case 10055: return "No buffer space is available.";
    case 10056: return "The socket is already connected (connection-oriented sockets only).";
    case 10057: return "The socket is not connected.";
    case 10058: return "The socket has been shut down.";
    case 10060: return "Attempt to connect timed out without establishing a connection.";
    case 10061: return "The attempt to connect was forcefully rejected.";
    case 10065: return "The remote host cannot be reached from this host at this time.";
    case 10093: return "Successful WSAStartup must occur before using this function.";
    default: return "Unknown problem.";
    }
}

}  // namespace corvan::client
