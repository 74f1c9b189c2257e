// Parse and bind of one large JSON request body into its record, as a handler
// does it (json::Unmarshal), timed and with its peak memory. Built and run by
// bench/json-body.sh against this tree and a baseline revision.
//
//   json_body <shape> <megabytes>     shape: fields | sql | numbers

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/core/json.hpp"

namespace {

struct FieldValue {
  std::string Name;
  std::string Value;
  std::optional<std::vector<std::string>> MultiValue;
};
inline auto JsonFields(std::type_identity<FieldValue>) {
  namespace json = tools::json;
  return std::tuple{json::Field("name", &FieldValue::Name),
                    json::Field("value", &FieldValue::Value),
                    json::Field("multi_value", &FieldValue::MultiValue)};
}

// The shape of a get-columns request.
struct Request {
  std::vector<FieldValue> ConnectFields;
  std::vector<FieldValue> QueryFields;
};
inline auto JsonFields(std::type_identity<Request>) {
  namespace json = tools::json;
  return std::tuple{json::Field("connect_fields", &Request::ConnectFields),
                    json::Field("query_fields", &Request::QueryFields)};
}

struct Numbers {
  std::vector<double> Values;
};
inline auto JsonFields(std::type_identity<Numbers>) {
  return std::tuple{tools::json::Field("values", &Numbers::Values)};
}

std::string Body(const std::string& shape, std::size_t bytes) {
  std::string b;
  b.reserve(bytes + 4096);
  std::mt19937_64 rng(1);
  if (shape == "sql") {
    b +=
        R"({"connect_fields":[{"name":"host","value":"127.0.0.1"}],"query_fields":[{"name":"sql","value":"select )";
    // A long query as users write them: quoted names, line breaks, some
    // text that is not ASCII.
    while (b.size() < bytes) b += R"(\"Column A\", b + 1, 'caf\u00e9' || c AS d,\n  )";
    b += R"(1"}]})";
  } else if (shape == "numbers") {
    b += R"({"values":[)";
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    char buf[32];
    for (bool first = true; b.size() < bytes; first = false) {
      if (!first) b += ',';
      b.append(buf, std::snprintf(buf, sizeof buf, "%.17g", d(rng)));
    }
    b += "]}";
  } else {
    b += R"({"connect_fields":[{"name":"host","value":"127.0.0.1"}],"query_fields":[)";
    for (std::size_t i = 0; b.size() < bytes; ++i) {
      if (i) b += ',';
      b += R"({"name":"field-)" + std::to_string(i) + R"(","value":"value number )" +
           std::to_string(rng() % 1000000) + R"(","multi_value":["a","bc"]})";
    }
    b += "]}";
  }
  return b;
}

long Status(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + std::char_traits<char>::length(key));
  }
  return 0;
}

// Processor time of the process (user and system), which a busy machine
// stretches less than the wall clock.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <class T>
double Once(const std::string& body) {
  T rec;
  auto t0 = CpuSeconds();
  auto st = tools::json::Unmarshal(body, rec);
  auto t1 = CpuSeconds();
  if (!st) {
    std::fprintf(stderr, "bind failed: %s\n", st.error().Text().c_str());
    std::exit(1);
  }
  return t1 - t0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: json_body fields|sql|numbers <megabytes>\n");
    return 2;
  }
  const std::string shape = argv[1];
  const std::string body = Body(shape, std::strtoull(argv[2], nullptr, 10) << 20);
  const long before = Status("VmRSS:");
  // Peak memory from here on only.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    times.push_back(shape == "numbers" ? Once<Numbers>(body) : Once<Request>(body));
  }
  std::sort(times.begin(), times.end());
  const double mb = static_cast<double>(body.size()) / (1 << 20);
  const long peak = Status("VmHWM:");
  // body MB, median MB per processor second, peak KiB while binding, peak as a multiple of the body
  std::printf("%.1f %.0f %ld %.2f\n", mb, mb / times[2], peak,
              static_cast<double>(peak) / static_cast<double>(before > 0 ? body.size() / 1024 : 1));
  return 0;
}
