// The server's entry: no arguments, exit status 0 after the window was
// closed, 1 after a failure at start-up.
#include "app/startup.h"

int main(int argc, char** argv) { return paddleball::RunApplication(argc, argv); }
