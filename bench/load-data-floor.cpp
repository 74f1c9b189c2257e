// The floor that load-data is measured against: reads the rows of one query
// with libpq in single-row mode and writes them as JSON objects (keys in byte
// order, timestamps in RFC 3339 UTC, texts escaped) into chunks of a given
// number of rows, each closed the way a load-data chunk is and written to
// standard output. No HTTP, no threads, nothing the row path does not need.
//
//   load-data-floor <conninfo> <query> [rows per chunk]
//
// Built and run by bench/load-data.sh.

#include <postgresql/libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

// How one column's text value from libpq is written into a row object: bare, as true or false, as
// a quoted RFC 3339 string, or escaped and quoted.
enum class Kind { kNumber, kBool, kTimestamp, kText };

// Only the type OIDs listed here map to kNumber, kBool or kTimestamp; every other OID falls to
// kText, so a type not listed comes out as a quoted, escaped string.
Kind KindOf(Oid oid) {
  switch (oid) {
    case 20:
    case 21:
    case 23:
    case 700:
    case 701:
    case 1700:
      return Kind::kNumber;
    case 16:
      return Kind::kBool;
    case 1114:
      return Kind::kTimestamp;
    default:
      return Kind::kText;
  }
}

void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    out.append(s.data() + start, i - start);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

// Closes the data array with progress and total fixed at 0 and an empty error, writes and flushes,
// then resets the chunk to the opening text for the next rows.
void Flush(std::string& chunk, bool complete) {
  chunk += complete ? "],\"progress\":0,\"total\":0,\"complete\":true,\"error\":\"\"}"
                    : "],\"progress\":0,\"total\":0,\"complete\":false,\"error\":\"\"}";
  std::fwrite(chunk.data(), 1, chunk.size(), stdout);
  std::fflush(stdout);
  chunk.assign("{\"data\":[");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <conninfo> <query> [rows per chunk]\n", argv[0]);
    return 2;
  }
  // A limit of 0, a negative one, or text that atol reads as 0 is never reached by ++in_chunk, so
  // every row lands in the one final chunk.
  const long limit = argc > 3 ? std::atol(argv[3]) : 10000;
  PGconn* conn = PQconnectdb(argv[1]);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    return 1;
  }
  if (!PQsendQuery(conn, argv[2]) || !PQsetSingleRowMode(conn)) {
    std::fprintf(stderr, "%s", PQerrorMessage(conn));
    return 1;
  }

  std::string chunk = "{\"data\":[";
  std::vector<std::string> keys;
  std::vector<int> order;
  std::vector<Kind> kinds;
  long in_chunk = 0;
  int status = 0;
  while (PGresult* r = PQgetResult(conn)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      // The keys and kinds are built once, from the first row's fields sorted by strcmp; after
      // that keys[i], kinds[i] and order[i] all describe the same column.
      if (keys.empty()) {
        const int n = PQnfields(r);
        order.resize(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return std::strcmp(PQfname(r, a), PQfname(r, b)) < 0; });
        for (int col : order) {
          std::string key;
          AppendEscaped(key, PQfname(r, col));
          key += ':';
          keys.push_back(std::move(key));
          kinds.push_back(KindOf(PQftype(r, col)));
        }
      }
      if (in_chunk > 0) chunk += ',';
      chunk += '{';
      for (std::size_t i = 0; i < order.size(); ++i) {
        const int col = order[i];
        if (i > 0) chunk += ',';
        chunk += keys[i];
        if (PQgetisnull(r, 0, col)) {
          chunk += "null";
          continue;
        }
        const std::string_view v(PQgetvalue(r, 0, col),
                                 static_cast<std::size_t>(PQgetlength(r, 0, col)));
        switch (kinds[i]) {
          case Kind::kNumber:
            chunk += v;
            break;
          case Kind::kBool:
            chunk += v == "t" ? "true" : "false";
            break;
          case Kind::kTimestamp: {
            // "YYYY-MM-DD HH:MM:SS[.ffffff]" as "YYYY-MM-DDTHH:MM:SS[.ffffff]Z".
            chunk += '"';
            // The date is the first 10 characters and the time starts after the separator at index
            // 10. Trailing zeros are trimmed only when a fraction is present, so '.120000' becomes
            // '.12', '.000000' loses its dot as well, and ':30' keeps its zero.
            chunk.append(v.data(), std::min<std::size_t>(v.size(), 10));
            if (v.size() > 11) {
              chunk += 'T';
              std::string_view rest = v.substr(11);
              if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
                while (rest.back() == '0') rest.remove_suffix(1);
                if (rest.back() == '.') rest.remove_suffix(1);
              }
              chunk += rest;
            }
            chunk += "Z\"";
            break;
          }
          case Kind::kText:
            AppendEscaped(chunk, v);
            break;
        }
      }
      chunk += '}';
      // A row count that is an exact multiple of the limit flushes every row here and leaves an
      // empty complete chunk for the final result.
      if (++in_chunk == limit) {
        Flush(chunk, false);
        in_chunk = 0;
      }
    } else if (st == PGRES_TUPLES_OK) {
      // The closing PGRES_TUPLES_OK carries no rows; if the query returned none at all, this
      // writes one complete chunk with an empty data array.
      Flush(chunk, true);
    } else {
      // An error result sets the exit status, but the loop goes on taking results until
      // PQgetResult returns null.
      std::fprintf(stderr, "%s", PQresultErrorMessage(r));
      status = 1;
    }
    PQclear(r);
  }
  PQfinish(conn);
  return status;
}
