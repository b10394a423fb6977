/*
 * Hands the command line to ServerMain and returns its exit code.
 */
#include "bridge/server.h"

int main(int argc, char** argv) { return kavo_nox::ServerMain(argc, argv); }
