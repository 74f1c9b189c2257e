#pragma once
// The dependency service's discovery client: the library client filled with
// this program's registration data.

#include <memory>

#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace depsvc::discovery_client {

// module.back_url, module.name as name and display name, type "service", the
// discovery address and the version text exactly as stored.
tools::discovery_client::Config RegistrationConfig();

// The client keeps the remote clients' default logger.
std::shared_ptr<tools::discovery_client::Interface> NewClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient);

}  // namespace depsvc::discovery_client
