#pragma once
// The server's request parser: reads a request's head and body straight into
// a Request, and decides which requests are refused for their framing before
// any handler sees them.
//
// Refused with 400 (the connection then closes): a Transfer-Encoding whose
// body length is not certain (see TransferEncodingStatus), a folded header
// line (obs-fold: a line that starts with a blank continues the previous
// field, which a front end may read as a field of its own), an HTTP/1.1
// request without exactly one Host field, or any request with two. Refused
// with 501: a transfer coding this server does not decode. Refused with 503: a
// failed allocation while the request is read, which ends that connection
// only.
//
// Memory follows the bytes that arrive: the body grows as it is read, never to
// the length the client announces.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/http/request_context.hpp"

namespace tools::http::detail {

// Parses a request straight into our Request: header fields of any size up to
// the header limit (Beast's own field container refuses values over 64 KiB by
// throwing).
class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  // The status that refuses the request, 0 when there is none.
  int refusal_status() const { return refusal_status_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target,
                       int version, error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  // Ends the parse with status as the answer.
  void Refuse(int status, error_code& ec);
  std::size_t AppendBody(string_view body, error_code& ec);

  Request& req_;
  int version_ = 11;
  std::string transfer_encoding_;
  bool has_transfer_encoding_ = false;
  bool has_content_length_ = false;
  int hosts_ = 0;
  int refusal_status_ = 0;
};

// The status that refuses a request carrying Transfer-Encoding (all its
// fields joined by commas), or 0 when its body can be read.
int TransferEncodingStatus(std::string_view codings, int version, bool has_content_length);

}  // namespace tools::http::detail
