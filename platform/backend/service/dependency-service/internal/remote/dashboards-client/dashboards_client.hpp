/*
 * Declares the constructor the dependency service uses for its dashboard client. It takes an HTTP
 * client service and a discovery client and returns an error result when the toolkit client cannot
 * be made.
 */
#pragma once
// The dashboard client of the dependency service, sending module.name.

#include <memory>

#include "tools/core/error.hpp"
#include "tools/remote/dashboard-client/dashboard_client.hpp"
#include "tools/remote/discovery-client/discovery_client.hpp"
#include "tools/remote/http-service/http_service.hpp"

namespace depsvc::dashboards_client {

tools::Result<std::shared_ptr<tools::dashboard_client::DashboardHTTPClient>>
NewDashboardsHTTPClient(std::shared_ptr<tools::remote::HTTPClientService> httpClient,
                        std::shared_ptr<tools::discovery_client::Interface> discovery);

}  // namespace depsvc::dashboards_client
