/*
 * Supplies the service's Swagger 2.0 description: a fixed JSON template with two GET routes, the
 * health check and the entity dependencies report, plus the definitions their responses refer to.
 * MakeInfo packs that template with a title, version and description into one SwaggerInfo. Info
 * builds it once and hands out that same object, and Register passes it to the shared api_page
 * registry. Only the {{.Name}} places change when the page is rendered. The route list, enums and
 * schemas are literal text, so a new endpoint or entity type appears in the page only once it is
 * written into the template here.
 */
#include "platform/backend/service/dependency-service/docs/docs.hpp"

namespace depsvc::docs {

namespace {

// The {{.Name}} places take the registration values; the "host" and
// "basePath" lines are left out while those values are empty.
constexpr std::string_view kDocTemplate = R"json(
{
    "schemes": {{.Schemes}},
    "swagger": "2.0",
    "info": {
        "description": {{.Description}},
        "title": {{.Title}},
        "contact": {
            "name": "API Support"
        },
        "license": {
            "name": "Proprietary"
        },
        "version": {{.Version}}
    },
    "host": {{.Host}},
    "basePath": {{.BasePath}},
    "paths": {
        "/api/health-check": {
            "get": {
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Internal"
                ],
                "summary": "Проверка доступности сервиса",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "type": "array",
                            "items": {
                                "$ref": "#/definitions/health_check.ResponseBody"
                            }
                        }
                    }
                }
            }
        },
        "/api/v1/entity/{entity_type}/{action_type}/{id}/dependencies": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "description": "Get Dependencies",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Entity"
                ],
                "summary": "GetDependencies",
                "parameters": [
                    {
                        "enum": [
                            "dataset-local",
                            "dataset-join",
                            "datasource",
                            "html-editor",
                            "flat-table",
                            "pivot-table",
                            "widget",
                            "global-filter",
                            "report-dataset",
                            "component",
                            "dashboard-project",
                            "users",
                            "roles",
                            "theme",
                            "group",
                            "svg"
                        ],
                        "type": "string",
                        "description": "entity_type",
                        "name": "entity_type",
                        "in": "path",
                        "required": true
                    },
                    {
                        "type": "integer",
                        "description": "id",
                        "name": "id",
                        "in": "path",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "type": "array",
                            "items": {
                                "$ref": "#/definitions/entities.Entity"
                            }
                        }
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/rest_service.ResponseError"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "entities.ActionType": {
            "type": "string",
            "enum": [
                "any",
                "deleted",
                "affected"
            ],
            "x-enum-varnames": [
                "AnyActionType",
                "DeletedActionType",
                "AffectedActionType"
            ]
        },
        "entities.Entity": {
            "type": "object",
            "properties": {
                "action_type": {
                    "$ref": "#/definitions/entities.ActionType"
                },
                "entity_type": {
                    "$ref": "#/definitions/entities.EntityType"
                },
                "error": {
                    "type": "string"
                },
                "rows": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/entities.EntityInfo"
                    }
                }
            }
        },
        "entities.EntityInfo": {
            "type": "object",
            "properties": {
                "icon": {
                    "type": "string"
                },
                "id": {
                    "type": "integer"
                },
                "name": {
                    "type": "string"
                },
                "parent_id": {
                    "type": "integer"
                }
            }
        },
        "entities.EntityType": {
            "type": "string",
            "enum": [
                "dataset-local",
                "dataset-join",
                "dataset-column",
                "datasource",
                "html-editor",
                "flat-table",
                "pivot-table",
                "widget",
                "global-filter",
                "report-dataset",
                "component",
                "dashboard-project",
                "dashboard-layer",
                "users",
                "roles",
                "theme",
                "group",
                "svg"
            ],
            "x-enum-varnames": [
                "DatasetLocalType",
                "DatasetJoinType",
                "DatasetColumnType",
                "DataSourceType",
                "HTMLEditorType",
                "FlatTableType",
                "PivotTableType",
                "WidgetType",
                "GlobalFilterType",
                "ReportDatasetType",
                "ComponentType",
                "DashboardProjectType",
                "DashboardLayerType",
                "UsersType",
                "RolesType",
                "ThemeType",
                "GroupType",
                "SVGType"
            ]
        },
        "health_check.ResponseBody": {
            "type": "object",
            "properties": {
                "success": {
                    "type": "integer"
                },
                "version": {
                    "type": "string"
                }
            }
        },
        "rest_service.ResponseError": {
            "type": "object",
            "properties": {
                "code": {
                    "type": "string"
                },
                "error": {
                    "type": "string"
                },
                "errors": {},
                "httpCode": {
                    "type": "integer"
                },
                "message": {
                    "type": "string"
                },
                "title": {
                    "type": "string"
                },
                "traceID": {
                    "type": "string"
                }
            }
        }
    }
})json";

// Fills only the text fields and the template. Host, BasePath and Schemes are not assigned here,
// so whatever a default SwaggerInfo holds is what the {{.Host}}, {{.BasePath}} and {{.Schemes}}
// places receive.
tools::program::api_page::SwaggerInfo MakeInfo() {
  // Starts from a default-constructed SwaggerInfo; every field not assigned below keeps its
  // default.
  tools::program::api_page::SwaggerInfo info;
  // The API version shown in the page's info block; it is not tied to kVersionText, which is the
  // program's own version text.
  info.Version = "1.0";
  info.Title = "Dependency service API";
  // Title and Description fill the {{.Title}} and {{.Description}} places of the info block.
  // Per-route summaries and descriptions stay inside the template.
  info.Description = "Which entities of the platform depend on a given entity.";
  // The key the description is registered under; the description route serves it by this instance
  // name.
  info.InfoInstanceName = "swagger";
  // kDocTemplate has static storage duration, so the template text lives for the whole program
  // whether SwaggerTemplate keeps a view of it or a copy.
  info.SwaggerTemplate = kDocTemplate;
  // Returned by value; only Info keeps the result.
  return info;
}

}  // namespace

const tools::program::api_page::SwaggerInfo& Info() {
  // A function-local static: it is initialized once even when several threads call first, and
  // every call, Register's included, gets the same object by reference.
  static const tools::program::api_page::SwaggerInfo info = MakeInfo();
  return info;
}

// Calls Info() rather than MakeInfo(), so every registration passes the one shared object instead
// of a freshly built copy.
void Register() {
  tools::program::api_page::Register(Info());
}

}  // namespace depsvc::docs
