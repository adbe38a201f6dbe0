// A stand-in for libcapi20.so.3 that passes the ten standard operations on to the real library but lacks
// its capi20_fileno extension: the binding must then live with the library's own wait. Loaded by file name
// in place of the system library.
#include <capi20.h>

#include <dlfcn.h>

namespace {

void* Real(const char* name) {
    static void* library = ::dlopen("libcapi20.so.3", RTLD_NOW | RTLD_LOCAL);
    return library != nullptr ? ::dlsym(library, name) : nullptr;
}

template <class Fn> Fn Entry(const char* name) {
    return reinterpret_cast<Fn>(Real(name));
}

} // namespace

extern "C" {

unsigned capi20_isinstalled(void) {
    auto fn = Entry<unsigned (*)()>("capi20_isinstalled");
    return fn != nullptr ? fn() : 0x1009;
}

unsigned capi20_register(unsigned maxLogicalConnection, unsigned maxBDataBlocks, unsigned maxBDataLen,
                         unsigned* applId) {
    return Entry<unsigned (*)(unsigned, unsigned, unsigned, unsigned*)>("capi20_register")(
        maxLogicalConnection, maxBDataBlocks, maxBDataLen, applId);
}

unsigned capi20_release(unsigned applId) {
    return Entry<unsigned (*)(unsigned)>("capi20_release")(applId);
}

unsigned capi20_put_message(unsigned applId, unsigned char* message) {
    return Entry<unsigned (*)(unsigned, unsigned char*)>("capi20_put_message")(applId, message);
}

unsigned capi20_get_message(unsigned applId, unsigned char** buffer) {
    return Entry<unsigned (*)(unsigned, unsigned char**)>("capi20_get_message")(applId, buffer);
}

unsigned capi20_waitformessage(unsigned applId, struct timeval* timeout) {
    return Entry<unsigned (*)(unsigned, struct timeval*)>("capi20_waitformessage")(applId, timeout);
}

unsigned char* capi20_get_manufacturer(unsigned controller, unsigned char* buffer) {
    return Entry<unsigned char* (*)(unsigned, unsigned char*)>("capi20_get_manufacturer")(controller, buffer);
}

unsigned char* capi20_get_version(unsigned controller, unsigned char* buffer) {
    return Entry<unsigned char* (*)(unsigned, unsigned char*)>("capi20_get_version")(controller, buffer);
}

unsigned char* capi20_get_serial_number(unsigned controller, unsigned char* buffer) {
    return Entry<unsigned char* (*)(unsigned, unsigned char*)>("capi20_get_serial_number")(controller,
                                                                                           buffer);
}

unsigned capi20_get_profile(unsigned controller, unsigned char* buffer) {
    return Entry<unsigned (*)(unsigned, unsigned char*)>("capi20_get_profile")(controller, buffer);
}

} // extern "C"
