#pragma once
// libre's C headers, in a namespace of their own: the library names its stack "struct sip", which would clash
// with this library's namespace. The system headers they use come first, outside the namespace. Its min/max
// macros would break std::min and std::max, so they go.
#include <arpa/inet.h>
#include <errno.h>
#include <inttypes.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <zlib.h>

#define HAVE_STDBOOL_H 1
#define USE_ZLIB 1 // take crc32 from zlib.h (included above) instead of declaring it again
namespace re {
#include <re.h>

// Debian's libre is built with OpenSSL and hands out its context; the header declares it only for programs
// that define USE_OPENSSL, so it is declared here.
extern "C" ::SSL_CTX* tls_openssl_context(const struct tls* tls);
} // namespace re

#undef min
#undef max
