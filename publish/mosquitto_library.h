// libmosquitto reached at run time, through a table of its functions that
// dlopen() and dlsym() fill. The program maps the library, and libssl and
// libcrypto with it, only once publishing is switched on: a server that
// does not publish never loads, sets up or pays for any of them.
//
// Each member has the type that the library's own header gives the
// function of the same name, so a call that does not fit that signature,
// or a header that changes it, fails to compile.
#ifndef PADDLEBALL_PUBLISH_MOSQUITTO_LIBRARY_H_
#define PADDLEBALL_PUBLISH_MOSQUITTO_LIBRARY_H_

#include <mosquitto.h>

#include <optional>
#include <string>

namespace paddleball {

// The functions the publisher calls, each named as in <mosquitto.h>.
struct MosquittoLibrary {
  decltype(&::mosquitto_lib_version) mosquitto_lib_version;
  decltype(&::mosquitto_lib_init) mosquitto_lib_init;
  decltype(&::mosquitto_lib_cleanup) mosquitto_lib_cleanup;
  decltype(&::mosquitto_strerror) mosquitto_strerror;
  decltype(&::mosquitto_connack_string) mosquitto_connack_string;
  decltype(&::mosquitto_new) mosquitto_new;
  decltype(&::mosquitto_destroy) mosquitto_destroy;
  decltype(&::mosquitto_connect_callback_set) mosquitto_connect_callback_set;
  decltype(&::mosquitto_disconnect_callback_set) mosquitto_disconnect_callback_set;
  decltype(&::mosquitto_message_callback_set) mosquitto_message_callback_set;
  decltype(&::mosquitto_subscribe_callback_set) mosquitto_subscribe_callback_set;
  decltype(&::mosquitto_username_pw_set) mosquitto_username_pw_set;
  decltype(&::mosquitto_will_set) mosquitto_will_set;
  decltype(&::mosquitto_int_option) mosquitto_int_option;
  decltype(&::mosquitto_tls_set) mosquitto_tls_set;
  decltype(&::mosquitto_connect) mosquitto_connect;
  decltype(&::mosquitto_socket) mosquitto_socket;
  decltype(&::mosquitto_want_write) mosquitto_want_write;
  decltype(&::mosquitto_loop_read) mosquitto_loop_read;
  decltype(&::mosquitto_loop_write) mosquitto_loop_write;
  decltype(&::mosquitto_loop_misc) mosquitto_loop_misc;
  decltype(&::mosquitto_publish) mosquitto_publish;
  decltype(&::mosquitto_subscribe) mosquitto_subscribe;
  decltype(&::mosquitto_disconnect) mosquitto_disconnect;
};

// The library's file name on the system: the ABI that the major version
// the header describes (LIBMOSQUITTO_MAJOR) ships under.
inline constexpr char kMosquittoLibraryName[] = "libmosquitto.so.1";

// What a load gave: the functions, or why not.
struct MosquittoLoad {
  std::optional<MosquittoLibrary> library;
  // Empty when `library` is set; otherwise one line saying what failed,
  // with dlopen()'s or dlsym()'s own words.
  std::string error;
};

// Opens the shared library `name` (found as dlopen() finds it, RTLD_NOW |
// RTLD_LOCAL) and resolves every function. It must be the header's major
// version. A library that loads stays loaded for the rest of the process;
// one that fails is closed again. Any thread.
MosquittoLoad LoadMosquittoLibrary(const char* name);

// kMosquittoLibraryName, loaded by the first call and never again: later
// calls, from any thread, give the same result.
const MosquittoLoad& TheMosquittoLibrary();

}  // namespace paddleball

#endif  // PADDLEBALL_PUBLISH_MOSQUITTO_LIBRARY_H_
