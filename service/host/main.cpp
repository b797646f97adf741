#include "service/host/service_host.h"

int main(int argc, char** argv) { return corvan::service::RunHost(argc, argv); }
