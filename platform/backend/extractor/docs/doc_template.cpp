// The extractors' API description. The template's {{.Name}} places take the
// registration values (JSON-encoded); "host" and "basePath" lines are left out
// when those values are empty, as Swagger 2.0 allows no empty host or base path.
#include <string_view>

namespace extractor::docs {

// A const object at namespace scope has internal linkage by default, so this extern declaration
// before the definition is what gives kDocTemplate external linkage. Without it, the matching
// extern declaration in docs.cpp would find no definition and the program would fail to link. The
// initializer is a string_view over a literal, which is a constant expression. So the view is set
// by constant initialization, before any dynamic initialization in another source file runs, and
// it points at static storage that lasts the whole run.
extern const std::string_view kDocTemplate;

// The raw string uses the json delimiter, so quotes, backslashes and non-ASCII text are kept byte
// for byte with no C++ escaping. The Cyrillic summary reaches readers intact only while this
// source file stays UTF-8, and docs_test compares it exactly. The {{.Name}} places stand unquoted,
// so the text is not valid JSON until they are filled. Every $ref must name a key under
// definitions, which the validator test checks. docs_test also counts 7 paths and 18 definitions
// and expects get-dsn to list only a 200 response, so adding or removing an entry means updating
// those numbers.
const std::string_view kDocTemplate = R"json(
{
    "schemes": {{.Schemes}},
    "swagger": "2.0",
    "info": {
        "description": {{.Description}},
        "title": {{.Title}},
        "contact": {},
        "version": {{.Version}}
    },
    "host": {{.Host}},
    "basePath": {{.BasePath}},
    "paths": {
        "/api/health-check": {
            "get": {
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
        "/api/v1/check-connection": {
            "post": {
                "description": "Tries to connect to db",
                "consumes": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "CheckConnection",
                "parameters": [
                    {
                        "description": "query",
                        "name": "query",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/plugin_client.ConnectRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK"
                    },
                    "400": {
                        "description": "Bad Request",
                        "schema": {
                            "$ref": "#/definitions/rest_service.ResponseError"
                        }
                    }
                }
            }
        },
        "/api/v1/get-columns": {
            "post": {
                "description": "Get columns by query string",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "GetColumns",
                "parameters": [
                    {
                        "description": "query",
                        "name": "query",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/plugin_client.GetColumnsRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/plugin_client.GetColumnsResponse"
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
        },
        "/api/v1/get-dsn": {
            "post": {
                "description": "Build DSN string",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "GetDsn",
                "parameters": [
                    {
                        "description": "query",
                        "name": "query",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/service.GetDSNRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/service.GetDSNResponse"
                        }
                    }
                }
            }
        },
        "/api/v1/get-rows": {
            "post": {
                "description": "Get rows and total",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "GetRows",
                "parameters": [
                    {
                        "description": "query",
                        "name": "query",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/service.GetRowsRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/service.GetRowsResponse"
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
        },
        "/api/v1/info": {
            "get": {
                "description": "Get Module Info",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "Info",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "type": "array",
                            "items": {
                                "$ref": "#/definitions/plugin_client.InfoResponse"
                            }
                        }
                    }
                }
            }
        },
        "/api/v1/load-data": {
            "post": {
                "description": "Start data stream",
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "tags": [
                    "Module"
                ],
                "summary": "LoadData",
                "parameters": [
                    {
                        "description": "query",
                        "name": "query",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/plugin_client.LoadDataRequest"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "type": "array",
                            "items": {
                                "$ref": "#/definitions/plugin_client.DataChunk"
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
        "plugin_client.ConnectRequest": {
            "type": "object",
            "properties": {
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                }
            }
        },
        "plugin_client.DataChunk": {
            "type": "object",
            "properties": {
                "complete": {
                    "type": "boolean"
                },
                "data": {
                    "type": "array",
                    "items": {
                        "type": "object",
                        "additionalProperties": {}
                    }
                }
            }
        },
        "plugin_client.GetColumnsRequest": {
            "type": "object",
            "properties": {
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                },
                "query_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                }
            }
        },
        "plugin_client.GetColumnsResponse": {
            "type": "object",
            "properties": {
                "columns": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.ColumnInfo"
                    }
                },
                "progress_type": {
                    "description": "Тип прогресса загрузки датасета (пока не используется)",
                    "type": "integer"
                }
            }
        },
        "plugin_client.InfoResponse": {
            "type": "object",
            "properties": {
                "cache_type": {
                    "description": "Тип драйвера для кэш-коннектора",
                    "type": "string"
                },
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.FieldInfo"
                    }
                },
                "name": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.LabelLanguage"
                    }
                },
                "query_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.FieldInfo"
                    }
                },
                "query_view": {
                    "type": "integer"
                },
                "sys_name": {
                    "type": "string"
                },
                "type": {
                    "description": "Отображается на фронте в колонке Тип",
                    "type": "array",
                    "items": {
                        "type": "integer"
                    }
                },
                "version": {
                    "type": "string"
                }
            }
        },
        "plugin_client.LoadDataRequest": {
            "type": "object",
            "properties": {
                "columns": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.ColumnInfo"
                    }
                },
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                },
                "limit": {
                    "type": "integer"
                },
                "query_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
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
                }
            }
        },
        "service.FieldInfo": {
            "type": "object",
            "properties": {
                "help": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.LabelLanguage"
                    }
                },
                "keep_secure": {
                    "type": "boolean"
                },
                "labels": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.LabelLanguage"
                    }
                },
                "multi_value": {
                    "type": "array",
                    "items": {
                        "type": "string"
                    }
                },
                "name": {
                    "type": "string"
                },
                "placeholder": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.LabelLanguage"
                    }
                },
                "string_format_parameters": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.StringFormatParameter"
                    }
                },
                "type": {
                    "type": "string"
                },
                "validation": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/service.FieldValidation"
                    }
                },
                "value": {
                    "type": "string"
                }
            }
        },
        "service.FieldValidation": {
            "type": "object",
            "properties": {
                "type": {
                    "type": "string"
                },
                "value": {
                    "type": "string"
                }
            }
        },
        "service.GetDSNRequest": {
            "type": "object",
            "properties": {
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                }
            }
        },
        "service.GetDSNResponse": {
            "type": "object",
            "properties": {
                "DSN": {
                    "type": "string"
                }
            }
        },
        "service.GetRowsRequest": {
            "type": "object",
            "properties": {
                "connect_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                },
                "limit": {
                    "type": "integer"
                },
                "offset": {
                    "type": "integer"
                },
                "order_by": {
                    "type": "string"
                },
                "query_fields": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/types.FieldValue"
                    }
                },
                "sort_order": {
                    "type": "integer"
                }
            }
        },
        "service.GetRowsResponse": {
            "type": "object",
            "properties": {
                "rows": {
                    "type": "array",
                    "items": {
                        "type": "object",
                        "additionalProperties": {}
                    }
                },
                "total": {
                    "type": "integer"
                }
            }
        },
        "service.LabelLanguage": {
            "type": "object",
            "properties": {
                "region": {
                    "type": "string"
                },
                "value": {
                    "type": "string"
                }
            }
        },
        "service.StringFormatParameter": {
            "type": "object",
            "properties": {
                "name": {
                    "description": "Имя переменной, форматирование которой настраивается",
                    "type": "string"
                },
                "output": {
                    "description": "Функция (код скрипта фронтенда), которая выводит переменную в выходной текст",
                    "type": "string"
                }
            }
        },
        "types.ColumnInfo": {
            "type": "object",
            "properties": {
                "basetype": {
                    "type": "integer"
                },
                "name": {
                    "type": "string"
                },
                "path": {
                    "type": "string"
                },
                "type": {
                    "type": "string"
                }
            }
        },
        "types.FieldValue": {
            "type": "object",
            "properties": {
                "multi_value": {
                    "type": "array",
                    "items": {
                        "type": "string"
                    }
                },
                "name": {
                    "type": "string"
                },
                "value": {
                    "type": "string"
                }
            }
        }
    }
})json";

}  // namespace extractor::docs
