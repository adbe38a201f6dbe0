#include "client/hostport.h"

#include "stage/text.h"

namespace ringcast::client {

int ListenPort(std::string_view portText) {
    // The port is whatever number the text reads as, even when something follows it ("2727 ", "2727x"):
    // an option typed with a stray character still listens where the user meant.
    std::int32_t value = stage::TextToInt(portText).value;
    if (value <= 0 || value > 65535)
        return 0;
    return value;
}

} // namespace ringcast::client
