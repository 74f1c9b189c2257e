/*
 * Assembles the Info answer of an SQL extractor: labels in both languages, the given connection
 * fields with those of type password marked secure, one required textarea field "sql" for the
 * query, and the program's version text.
 */
#include "platform/backend/extractor/internal/use-case/plugin-use-case/info.hpp"

#include "tools/config/version.hpp"

namespace extractor::plugin_use_case {

namespace types = tools::types;

// Always two entries, Russian first, then English.
std::vector<types::LabelLanguage> Labels(std::string ru, std::string en) {
  return {{"ru", std::move(ru)}, {"en", std::move(en)}};
}

types::FieldInfo RequiredField(std::string name, std::string type, std::string ru, std::string en) {
  types::FieldInfo f;
  f.Labels = Labels(std::move(ru), std::move(en));
  f.Type = std::move(type);
  f.Name = std::move(name);
  // The single rule "required" with an empty condition.
  f.Validation = std::vector<types::FieldValidation>{{"required", ""}};
  return f;
}

tools::plugin_client::InfoResponse SqlInfo(std::string sys_name, const std::string& name,
                                           std::string cache_type,
                                           std::vector<types::FieldInfo> connect) {
  tools::plugin_client::InfoResponse info;
  info.SysName = std::move(sys_name);
  info.Name = Labels(name, name);
  info.Version = tools::VersionText;
  info.Type = std::vector<types::PluginType>{0};
  info.CacheType = std::move(cache_type);
  info.QueryView = 0;
  // A password is a secret: the platform must store and show it as one.
  for (auto& f : connect) f.KeepSecure = f.Type == "password";
  info.ConnectFields = std::move(connect);
  types::FieldInfo sql = RequiredField("sql", "textarea", "Строка запроса", "Query string");
  // The same placeholder text fills both language slots.
  sql.Placeholder = Labels("Введите SQL-запрос", "Введите SQL-запрос");
  info.QueryFields = std::vector<types::FieldInfo>{std::move(sql)};
  return info;
}

}  // namespace extractor::plugin_use_case
