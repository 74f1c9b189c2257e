#pragma once
// The manager client of the dependency service, sending module.name.

#include <memory>

#include "tools/core/error.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"
#include "tools/remote/manager-client/manager_client.hpp"

namespace depsvc::manager_client {

tools::Result<std::shared_ptr<tools::manager_client::ManagerHTTPClient>> NewManagerHTTPClient(
    std::shared_ptr<tools::remote::HTTPClientService> httpClient,
    std::shared_ptr<tools::discovery_client::Interface> discovery);

}  // namespace depsvc::manager_client
