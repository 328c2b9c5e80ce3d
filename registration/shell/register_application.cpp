#include "shell/register_application.h"

#include "core/exchange.h"
#include "shell/curl_transport.h"

namespace registration {

Result<RegisteredApplication> registerApplication(const Context& context, const RegistrationSettings& settings) {
    CurlTransport transport;
    return registerApplication(context, settings, transport);
}

}  // namespace registration
