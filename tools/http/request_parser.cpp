#include "tools/http/request_parser.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <new>
#include <vector>

namespace tools::http::detail {

namespace bhttp = boost::beast::http;

namespace {

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the field whose name starts at name continues on a folded line.
// The parser unfolds such a value into one before handing it on, so the fold
// is seen on the raw bytes: the name lies in the input, and the first line
// break after it ends the field's first line. The parser has already looked
// at the byte after that line break (to tell a fold from the next field), so
// it is there to read.
bool ContinuesOnFoldedLine(std::string_view name) {
  const char* p = name.data() + name.size();
  while (*p != '\r') ++p;
  return p[2] == ' ' || p[2] == '\t';
}

}  // namespace

// The message length is only known when "chunked" is the final coding,
// applied once, with no Content-Length beside it and in HTTP/1.1. Any other
// coding in front of it is one this server does not decode (501). Everything
// else is faulty framing (400): reading such a body as empty would hand its
// bytes to the parser as the next request.
int TransferEncodingStatus(std::string_view codings, int version, bool has_content_length) {
  if (version < 11 || has_content_length) return 400;
  std::vector<std::string_view> list;
  while (true) {
    auto comma = codings.find(',');
    auto item = TrimBlanks(codings.substr(0, comma));
    if (!item.empty()) list.push_back(item);
    if (comma == std::string_view::npos) break;
    codings.remove_prefix(comma + 1);
  }
  if (list.empty() || !EqualFold(list.back(), "chunked")) return 400;
  int status = 0;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    auto name = TrimBlanks(list[i].substr(0, list[i].find(';')));
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) return 400;
    if (EqualFold(name, "chunked")) return 400;  // chunked twice
    status = 501;
  }
  return status;
}

void RequestParser::Refuse(int status, error_code& ec) {
  refusal_status_ = status;
  ec = bhttp::error::bad_value;  // any error ends the parse; the status says the rest
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target,
                                    int version, error_code& ec) {
  try {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
  } catch (const std::bad_alloc&) {
    Refuse(503, ec);
    return;
  }
  req_.version = version == 10 ? 10 : 11;
  version_ = version;
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;
}

void RequestParser::on_field_impl(bhttp::field f, string_view name, string_view value,
                                  error_code& ec) {
  if (ContinuesOnFoldedLine(std::string_view(name.data(), name.size()))) {
    Refuse(400, ec);
    return;
  }
  std::string_view v = TrimBlanks(std::string_view(value.data(), value.size()));
  try {
    req_.headers.Add(std::string_view(name.data(), name.size()), v);
    if (f == bhttp::field::transfer_encoding) {
      // Repeated fields form one list.
      if (has_transfer_encoding_) transfer_encoding_ += ',';
      transfer_encoding_.append(v);
      has_transfer_encoding_ = true;
    }
  } catch (const std::bad_alloc&) {
    Refuse(503, ec);
    return;
  }
  if (f == bhttp::field::content_length) has_content_length_ = true;
  if (f == bhttp::field::host) ++hosts_;
}

void RequestParser::on_header_impl(error_code& ec) {
  // A request names its host once: two Host fields leave it open which one a
  // front end used, and HTTP/1.1 requires the field.
  if (hosts_ > 1 || (version_ >= 11 && hosts_ == 0)) {
    Refuse(400, ec);
    return;
  }
  if (!has_transfer_encoding_) return;
  int status = TransferEncodingStatus(transfer_encoding_, version_, has_content_length_);
  // Only a body the parser itself reads as chunked may follow.
  if (status == 0 && !chunked()) status = 400;
  if (status != 0) Refuse(status, ec);
}

std::size_t RequestParser::AppendBody(string_view body, error_code& ec) {
  try {
    req_.body.append(body.data(), body.size());
  } catch (const std::bad_alloc&) {
    Refuse(503, ec);
    return 0;
  }
  return body.size();
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return AppendBody(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return AppendBody(body, ec);
}

}  // namespace tools::http::detail
