/*
 * Builds request addresses on a service's base address. ParseBaseURL parses the base without
 * trailing slashes or fragment, SetPathAfterBase appends an encoded path to the base's own path,
 * and AddQuery merges extra pairs into its query.
 */
#include "tools/remote/discovery-client/remote_call.hpp"

namespace tools::discovery_client {

Result<boost::urls::url> ParseBaseURL(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail(fmt::format("parse {:?}: {}", base, parsed.error().message()));
  boost::urls::url u(*parsed);
  u.remove_fragment();
  return u;
}

void SetPathAfterBase(boost::urls::url& u, std::string_view encoded_rest) {
  std::string path(u.encoded_path().data(), u.encoded_path().size());
  // A base path ends without "/" however it was registered ("/m/?q=1").
  while (path.ends_with('/')) path.pop_back();
  // Base path "/m" and rest "items/1" give "/m/items/1"; an empty base path gives "/items/1".
  path += "/";
  path += encoded_rest;
  u.set_encoded_path(path);
}

void AddQuery(boost::urls::url& u, std::vector<std::pair<std::string, std::string>> pairs) {
  auto q = u.encoded_query();
  // The existing query is decoded so that EncodeQuery can re-encode it together with the new
  // pairs, stable-sorted by key.
  auto all = remote::DecodeQuery(std::string_view(q.data(), q.size()));
  all.insert(all.end(), std::make_move_iterator(pairs.begin()),
             std::make_move_iterator(pairs.end()));
  // With no pairs at all, the query is removed rather than left as a bare "?".
  if (all.empty()) {
    u.remove_query();
  } else {
    u.set_encoded_query(remote::EncodeQuery(std::move(all)));
  }
}

}  // namespace tools::discovery_client
