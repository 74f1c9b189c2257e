#pragma once
// The extractor's discovery client: the library client filled with this
// program's registration data.

#include <memory>

#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace extractor::discovery_client {

// The registration data of the running program: back_url and the discovery
// address from the configuration, the program's names, type "plugin_sql" and
// the version text exactly as stored.
tools::discovery_client::Config RegistrationConfig();

// The client over that data, logging through the system logger variable.
std::shared_ptr<tools::discovery_client::Interface> NewClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient);

}  // namespace extractor::discovery_client
