#include "net_test_util.h"

// Starts the socket layer (WSAStartup) once for every network test.
static ::testing::Environment* const kNetEnvironment = ::testing::AddGlobalTestEnvironment(new nettest::NetEnvironment);
