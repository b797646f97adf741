// Windows Sockets error numbers as the session reports them, the errno
// values of Linux mapped onto them, and the texts the client shows for them.
#pragma once

#include <string>

namespace corvan::client {

// The numbers keep their Windows Sockets values: callers log and compare them.
enum SocketError : int {
    kWsaInterrupted = 10004,
    kWsaAccess = 10013,
    kWsaFault = 10014,
    kWsaInvalid = 10022,
    kWsaTooManyFiles = 10024,
    kWsaWouldBlock = 10035,
    kWsaInProgress = 10036,
    kWsaAlready = 10037,
    kWsaNotSocket = 10038,  // also every call on a cancelled socket
    kWsaDestinationRequired = 10039,
    kWsaMessageSize = 10040,
    kWsaProtocolType = 10041,
    kWsaNoProtocolOption = 10042,
    kWsaProtocolNotSupported = 10043,
    kWsaSocketTypeNotSupported = 10044,
    kWsaOperationNotSupported = 10045,
    kWsaFamilyNotSupported = 10047,
    kWsaAddressInUse = 10048,
    kWsaAddressNotAvailable = 10049,
    kWsaNetworkDown = 10050,
    kWsaNetworkUnreachable = 10051,
    kWsaNetworkReset = 10052,
    kWsaConnectionAborted = 10053,
    kWsaConnectionReset = 10054,
    kWsaNoBuffers = 10055,
    kWsaIsConnected = 10056,
    kWsaNotConnected = 10057,
    kWsaShutdown = 10058,
    kWsaTimedOut = 10060,
    kWsaConnectionRefused = 10061,
    kWsaHostUnreachable = 10065,
    kWsaNotInitialised = 10093,
    kWsaHostNotFound = 11001,
    kWsaTryAgain = 11002,
    kWsaNoRecovery = 11003,
    kWsaNoData = 11004,
};

// The Windows Sockets number for an errno value; errno values without a
// counterpart give kWsaNetworkDown.
int wsaErrorFromErrno(int err);

// The Windows Sockets number for a getaddrinfo result (EAI_*).
int wsaErrorFromLookup(int eaiResult);

// The text the client shows for an error number; "Unknown problem." for a
// number without one.
std::string socketErrorText(int error);

}  // namespace corvan::client
