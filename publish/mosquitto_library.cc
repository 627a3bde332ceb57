#include "publish/mosquitto_library.h"

#include <dlfcn.h>

namespace paddleball {
namespace {

// dlerror()'s text for the last failure, or `otherwise` when it has none.
std::string DlErrorText(const std::string& otherwise) {
  const char* text = dlerror();
  return text != nullptr ? text : otherwise;
}

// Looks `symbol` up in `handle` into `slot`; false, with `error` set, when
// the library has no such symbol.
template <typename Function>
bool Resolve(void* handle, const char* symbol, Function& slot, std::string& error) {
  dlerror();  // a stale error must not be taken for this look-up's
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    error = DlErrorText(std::string(symbol) + " is null");
    return false;
  }
  // POSIX guarantees that a function's address survives this conversion.
  slot = reinterpret_cast<Function>(address);
  return true;
}

}  // namespace

MosquittoLoad LoadMosquittoLibrary(const char* name) {
  MosquittoLoad load;
  void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    load.error = "cannot load the MQTT library: " + DlErrorText(name);
    return load;
  }
  MosquittoLibrary lib{};
  std::string error;
  // Each member from the symbol of its own name.
#define PADDLEBALL_RESOLVE(function) Resolve(handle, #function, lib.function, error)
  const bool all =
      PADDLEBALL_RESOLVE(mosquitto_lib_version) && PADDLEBALL_RESOLVE(mosquitto_lib_init) &&
      PADDLEBALL_RESOLVE(mosquitto_lib_cleanup) && PADDLEBALL_RESOLVE(mosquitto_strerror) &&
      PADDLEBALL_RESOLVE(mosquitto_connack_string) && PADDLEBALL_RESOLVE(mosquitto_new) &&
      PADDLEBALL_RESOLVE(mosquitto_destroy) && PADDLEBALL_RESOLVE(mosquitto_connect_callback_set) &&
      PADDLEBALL_RESOLVE(mosquitto_disconnect_callback_set) &&
      PADDLEBALL_RESOLVE(mosquitto_message_callback_set) &&
      PADDLEBALL_RESOLVE(mosquitto_subscribe_callback_set) &&
      PADDLEBALL_RESOLVE(mosquitto_username_pw_set) && PADDLEBALL_RESOLVE(mosquitto_will_set) &&
      PADDLEBALL_RESOLVE(mosquitto_int_option) && PADDLEBALL_RESOLVE(mosquitto_tls_set) &&
      PADDLEBALL_RESOLVE(mosquitto_connect) && PADDLEBALL_RESOLVE(mosquitto_socket) &&
      PADDLEBALL_RESOLVE(mosquitto_want_write) && PADDLEBALL_RESOLVE(mosquitto_loop_read) &&
      PADDLEBALL_RESOLVE(mosquitto_loop_write) && PADDLEBALL_RESOLVE(mosquitto_loop_misc) &&
      PADDLEBALL_RESOLVE(mosquitto_publish) && PADDLEBALL_RESOLVE(mosquitto_subscribe) &&
      PADDLEBALL_RESOLVE(mosquitto_disconnect);
#undef PADDLEBALL_RESOLVE
  if (!all) {
    load.error = "cannot use the MQTT library: " + error;
    dlclose(handle);
    return load;
  }
  int major = 0;
  int minor = 0;
  int revision = 0;
  lib.mosquitto_lib_version(&major, &minor, &revision);
  if (major != LIBMOSQUITTO_MAJOR) {
    load.error = std::string("cannot use the MQTT library: ") + name + " is version " +
                 std::to_string(major) + "." + std::to_string(minor) + "." +
                 std::to_string(revision) + ", not " + std::to_string(LIBMOSQUITTO_MAJOR) + ".x";
    dlclose(handle);
    return load;
  }
  load.library = lib;
  return load;
}

const MosquittoLoad& TheMosquittoLibrary() {
  static const MosquittoLoad load = LoadMosquittoLibrary(kMosquittoLibraryName);
  return load;
}

}  // namespace paddleball
