/*
 * Turns the words of one command line into one HTTP request to the admin address and shows the
 * answer as a table, a line, raw JSON or a file. parseArgs splits options from the command's
 * words, apiCallFor maps those words to a method and target, call sends the request, and report
 * prints the result or the error. The steps pass their results along as values and share no state;
 * those that can fail return a variant whose string is the error text. Wrong usage ends with exit
 * code 2 before the token file is read or a connection opened, and later failures end with 1.
 */
#include "devserver/admin/admin_command.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "devserver/state/admin_token.hpp"
#include "net/url.hpp"

namespace ravesk::devserver {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = boost::asio::ip::tcp;

// One allowance for connecting, sending and reading together: call sets it once and does not renew
// it between steps.
constexpr auto kTimeout = std::chrono::seconds(10);

// An answer of whatever status, 404 or 500 included, counts as an answer here; report decides what
// is a failure. The string alternative of call is for requests that got no complete answer.
struct Answer {
  int status = 0;
  std::string body;
};

// One request to the admin address "HOST:PORT"; an error text when it got no answer.
std::variant<Answer, std::string> call(const std::string& address, http::verb method,
                                       const std::string& target, const std::string& token) {
  // The last colon parts host from port, so an IPv6 literal keeps its own colons: "[::1]:7071"
  // splits at index 5 into "[::1]" and "7071".
  const auto colon = address.rfind(':');
  // Refuses an address with no colon, with nothing before it (":7071") or nothing after it
  // ("localhost:").
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    return "admin address \"" + address + "\" is not HOST:PORT";
  std::string host = address.substr(0, colon);
  // The resolver wants an IPv6 literal without brackets, so "[::1]" becomes "::1". The Host field
  // below still gets the address as it was given, brackets and port included.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  // 11 stands for HTTP/1.1.
  http::request<http::empty_body> req(method, target, 11);
  req.set(http::field::host, address);
  req.set(http::field::user_agent, "ravesk-dorl-devserver admin");
  req.set(http::field::authorization, "Bearer " + token);
  // Gives the bodiless POST commands a "Content-Length: 0", so the server need not wait for a
  // body.
  req.prepare_payload();
  http::response_parser<http::string_body> res;
  res.body_limit(boost::none);  // a backup is as large as the state file
  beast::flat_buffer buffer;
  beast::error_code failed;
  // Names the step under way for the error text. Each handler moves it on only after its own step
  // succeeded, so on failure it still names the step that failed.
  std::string step = "resolve";
  tcp::resolver resolver(ioc);
  stream.expires_after(kTimeout);
  // The handlers capture locals by reference. That holds because ioc.run() below returns only when
  // no handler is left to run, while all of these locals are still alive.
  resolver.async_resolve(
      host, address.substr(colon + 1), [&](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) return void(failed = ec);
        step = "connect";
        stream.async_connect(r, [&](beast::error_code ec, const tcp::endpoint&) {
          if (ec) return void(failed = ec);
          step = "send";
          http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) return void(failed = ec);
            step = "read the answer";
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { failed = ec; });
          });
        });
      });
  ioc.run();
  if (failed) return "admin address " + address + ": " + step + ": " + failed.message();
  return Answer{static_cast<int>(res.get().result_int()), std::move(res.get().body())};
}

// One table cell from a JSON value. Boost.JSON parses whole numbers as int64 and uses uint64 for
// those beyond its range, so both are handled; null, a fraction, an array or an object shows as
// "-".
std::string str(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  if (v.is_bool()) return v.get_bool() ? "yes" : "no";
  return "-";
}

// Columns padded to their widest cell, two blanks apart; the last column is not padded.
void table(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths grows to the longest row and does not shrink,
    // with new columns starting at 0.
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // In a column 7 wide, a cell of 4 characters gets 7 - 4 + 2 = 5 blanks, and the widest cell
      // gets the 2 that part it from the next column.
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out << line << "\n";
  }
}

// The first state that applies wins: a machine that is not configured shows as that even when it
// is also revoked, and a revoked one does not show as online. A missing or mistyped field throws,
// which report turns into an error message.
std::string machineState(const json::object& m) {
  if (!m.at("configured").as_bool()) return "not configured";
  if (m.at("revoked").as_bool()) return "revoked";
  return m.at("online").as_bool() ? "online" : "offline";
}

// The cells match the headings by position, so a new column needs its heading and its cell in the
// same place. Printing comes after the last row is built, so an entry of the wrong shape throws
// before anything is written.
void machinesTable(std::ostream& out, const json::array& machines) {
  std::vector<std::vector<std::string>> rows = {
      {"MACHINE", "STATE", "SINCE", "TUNNELS", "REQUESTS", "BYTES IN", "BYTES OUT", "FAILED LOGINS"}};
  for (const auto& v : machines) {
    const auto& m = v.as_object();
    rows.push_back({str(m.at("id")), machineState(m), str(m.at("online_since")), str(m.at("tunnels")),
                    str(m.at("requests")), str(m.at("request_bytes")), str(m.at("answer_bytes")),
                    str(m.at("failed_logins"))});
  }
  table(out, rows);
}

void tunnelsTable(std::ostream& out, const json::array& tunnels) {
  std::vector<std::vector<std::string>> rows = {
      {"TUNNEL", "URL", "MACHINE", "STATE", "REQUESTS", "BYTES IN", "BYTES OUT"}};
  for (const auto& v : tunnels) {
    const auto& t = v.as_object();
    std::string machine = str(t.at("machine"));
    // Marks the tunnels whose machine is no longer configured.
    if (!t.at("machine_configured").as_bool()) machine += " (not configured)";
    rows.push_back({str(t.at("id")), str(t.at("url")), machine,
                    t.at("online").as_bool() ? "online" : "offline", str(t.at("requests")),
                    str(t.at("request_bytes")), str(t.at("answer_bytes"))});
  }
  table(out, rows);
}

// The words after "admin": where to ask, how to show the answer, and the command's words.
struct Invocation {
  std::string address = kDefaultAdminAddress;
  std::string tokenFile;  // empty: $RAVESK_ADMIN_TOKEN_FILE, else the package's file
  bool asJSON = false;
  bool help = false;  // --help came before anything wrong
  // The command, then its argument if it has one.
  std::vector<std::string> words;
};

// The invocation of `args`; a usage error's text for an unknown option.
std::variant<Invocation, std::string> parseArgs(std::span<const std::string> args) {
  Invocation inv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Ends the parsing at once, so nothing after it is checked; an unknown option before it has
    // already been returned as an error.
    if (args[i] == "--help" || args[i] == "-h") {
      inv.help = true;
      return inv;
    }
    if (args[i] == "--json") {
      inv.asJSON = true;
    } else if (args[i] == "--admin" && i + 1 < args.size()) {
      inv.address = args[++i];
    } else if (args[i].starts_with("--admin=")) {
      // 8 is the length of "--admin=", as 13 below is that of "--token-file=".
      inv.address = args[i].substr(8);
    } else if (args[i] == "--token-file" && i + 1 < args.size()) {
      inv.tokenFile = args[++i];
    } else if (args[i].starts_with("--token-file=")) {
      inv.tokenFile = args[i].substr(13);
    } else if (args[i].starts_with("-")) {
      return "unknown option " + args[i];
    } else {
      inv.words.push_back(args[i]);
    }
  }
  return inv;
}

// The management API's method and target for a command.
struct ApiCall {
  http::verb method = http::verb::get;
  std::string target;
};

// The API call of the command `words`; a usage error's text when they name none.
std::variant<ApiCall, std::string> apiCallFor(const std::vector<std::string>& words) {
  if (words.empty()) return "missing command";
  const auto& command = words[0];
  // The number of words a command needs, itself included: "revoke web1" has 2, "machines" has 1. A
  // new command with an argument must be added here as well as to the chain below.
  const std::size_t want = command == "delete-tunnel" || command == "revoke" || command == "unrevoke" ||
                                   command == "unblock" || command == "backup" || command == "init-line"
                               ? 2
                               : 1;
  ApiCall call;
  if (command == "machines") {
    call.target = "/api/machines";
  } else if (command == "tunnels") {
    call.target = "/api/tunnels";
  } else if (command == "delete-orphaned") {
    call.method = http::verb::delete_;
    call.target = "/api/tunnels?orphaned=1";
  } else if (command == "delete-tunnel") {
    call.method = http::verb::delete_;
    // words[1] exists only when the count is right. Otherwise the target stays empty, and the
    // count check at the end returns an error instead of this call.
    if (words.size() == 2) call.target = "/api/tunnels/" + net::escapePathSegment(words[1]);
  } else if (command == "revoke") {
    call.method = http::verb::post;
    if (words.size() == 2) call.target = "/api/machines/" + net::escapePathSegment(words[1]) + "/revoke";
  } else if (command == "backup") {
    call.target = "/api/backup";
  } else if (command == "init-line") {
    if (words.size() == 2) call.target = "/api/machines/" + net::escapePathSegment(words[1]) + "/init-line";
  } else if (command == "unrevoke") {
    call.method = http::verb::post;
    if (words.size() == 2) call.target = "/api/machines/" + net::escapePathSegment(words[1]) + "/unrevoke";
  } else if (command == "unblock") {
    call.method = http::verb::post;
    if (words.size() == 2) call.target = "/api/addresses/" + net::escapePathSegment(words[1]) + "/unblock";
  } else {
    return "unknown command " + command;
  }
  // Checked after the command is known, so a misspelt command is reported as unknown whatever
  // follows it. "revoke" alone gives "revoke takes one argument"; "machines x" gives "machines
  // takes no argument".
  if (words.size() != want) return command + (want == 2 ? " takes one argument" : " takes no argument");
  return call;
}

// Shows the successful answer `doc` to the command `words` as a table or a line; throws when the
// answer has not the expected shape.
void showResult(std::ostream& out, const std::vector<std::string>& words, const json::value& doc) {
  const auto& command = words[0];
  if (command == "machines") {
    machinesTable(out, doc.as_array());
  } else if (command == "tunnels") {
    tunnelsTable(out, doc.as_array());
  } else if (command == "delete-tunnel") {
    // Does not look at the document, which is null when the answer had no body.
    out << "deleted " << words[1] << "\n";
  } else if (command == "unblock") {
    out << str(doc.at("address")) << " may log in again\n";
  } else if (command == "init-line") {
    // Uses as_string and not str: a value that is no string must throw, as str would print "-" or
    // a number where the operator expects a line to run.
    out << std::string_view(doc.at("init_line").as_string()) << "\n";
  } else if (command == "unrevoke") {
    out << "unrevoked " << words[1] << "; it may log in again with its token\n";
  } else {
    // Reached by revoke and delete-orphaned, whose answers both list the deleted tunnels. Revoking
    // web1 with the tunnels a and b prints "revoked web1; deleted 2 tunnel(s) a b".
    const auto& deleted = doc.at("deleted").as_array();
    if (command == "revoke") out << "revoked " << words[1] << "; ";
    out << "deleted " << deleted.size() << " tunnel(s)";
    for (const auto& id : deleted) out << " " << str(id);
    out << "\n";
  }
}

// Writes `bytes` to `path` whole or not at all: into a file beside it, flushed to the disk, then
// renamed over `path`. Readable by its owner only, as the state file is. An error text, or "".
std::string writeWhole(const std::string& path, const std::string& bytes) {
  // In the same directory as the target, hence on the same file system, which rename needs to
  // replace the file in one step.
  const auto temporary = path + ".partial";
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so no file elsewhere
  // is truncated through it.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return temporary + ": " + std::strerror(errno);
  // The mode given to open applies only to a file it creates; this also narrows one left over from
  // an earlier run, before any byte is written.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than offered, so the loop goes on from what is done. An interrupted
  // call is repeated; any other error, or no progress, ends it. Empty input skips the loop.
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // Kept now because close may overwrite errno.
  const int why = errno;
  ::close(fd);
  // Renaming only after fsync succeeded keeps the old file in place until the new content is on
  // the disk.
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return "";
  // When ok still holds, the rename failed and errno is its own; otherwise the saved one tells
  // why. The text is made before unlink can change errno.
  const std::string message = path + ": " + std::strerror(ok ? errno : why);
  ::unlink(temporary.c_str());
  return message;
}

// Prints the admin address's answer `a` to the command of `inv`; returns the exit code.
int report(const Answer& a, const Invocation& inv, std::ostream& out, std::ostream& err) {
  // Comes before the JSON parsing because a backup's body goes to the file byte for byte, with or
  // without --json. A refused backup falls through to the error handling below. words[0] exists,
  // as apiCallFor refuses an empty command.
  if (inv.words[0] == "backup" && a.status == 200) {
    if (const auto why = writeWhole(inv.words[1], a.body); !why.empty()) {
      err << "ravesk-dorl-devserver admin: backup: " << why << "\n";
      return 1;
    }
    out << "wrote " << inv.words[1] << " (" << a.body.size() << " bytes)\n";
    return 0;
  }
  boost::system::error_code ec;
  // An empty body counts as null without an error, so a success with no content passes. Parsing
  // with an error code reports bad JSON through ec instead of throwing.
  const auto doc = a.body.empty() ? json::value() : json::parse(a.body, ec);
  // Tested before ec, so an error answer in plain text is shown as it came; a JSON object with an
  // "error" field shows that field instead.
  if (a.status >= 300) {
    std::string why = a.body;
    if (!ec && doc.is_object() && doc.as_object().contains("error")) why = str(doc.at("error"));
    err << "ravesk-dorl-devserver admin: " << inv.words[0] << ": " << a.status << " " << why << "\n";
    return 1;
  }
  if (ec) {
    err << "ravesk-dorl-devserver admin: the admin address answered no JSON: " << ec.message() << "\n";
    return 1;
  }
  // The body is passed on unchanged: it has parsed as JSON, but its shape is not checked.
  if (inv.asJSON) {
    if (!a.body.empty()) out << a.body << "\n";
    return 0;
  }
  try {
    showResult(out, inv.words, doc);
  } catch (const std::exception& e) {
    err << "ravesk-dorl-devserver admin: unexpected answer from the admin address: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

// The defaults are put in from the constants the command itself uses, so the help cannot disagree
// with them.
std::string adminUsage() {
  return std::string(
             "Usage: ravesk-dorl-devserver admin [--admin HOST:PORT] [--token-file PATH] [--json] COMMAND\n"
             "\n"
             "Commands:\n"
             "  machines               the machines: state, online since, tunnels, traffic, failed logins\n"
             "  tunnels                every tunnel with its machine, state and traffic\n"
             "  delete-tunnel ID       delete a tunnel; its name is free again\n"
             "  delete-orphaned        delete the tunnels of machines no longer configured\n"
             "  revoke MACHINE         close the machine's agents, delete its tunnels and refuse it until\n"
             "                         its token changes in the machines file (kept across restarts)\n"
             "  unrevoke MACHINE       let a revoked machine log in again with its token\n"
             "  unblock ADDRESS        lift the refusal of a client address that failed to log in too\n"
             "                         often, and forget its failures\n"
             "  init-line MACHINE      print the whole `ravesk-dorl init` line that sets up MACHINE,\n"
             "                         its token included (run it on that machine)\n"
             "  backup FILE            write a consistent copy of the service's state file to FILE while\n"
             "                         it runs (FILE is replaced whole, readable by its owner only)\n"
             "\n"
             "Options:\n"
             "  --admin HOST:PORT      the service's admin address (default ") +
         kDefaultAdminAddress +
         ")\n"
         "  --token-file PATH      the file with the admin token (default $RAVESK_ADMIN_TOKEN_FILE, else " +
         std::string(kDefaultAdminTokenFile) +
         ";\n"
         "                         the service logs the path of the file it uses)\n"
         "  --json                 print the admin API's JSON instead of a table\n";
}

int runAdminCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const auto usageError = [&](const std::string& why) {
    err << "ravesk-dorl-devserver admin: " << why << "\n(see admin --help)\n";
    return 2;
  };
  auto parsed = parseArgs(args);
  if (auto* why = std::get_if<std::string>(&parsed)) return usageError(*why);
  const auto& inv = std::get<Invocation>(parsed);
  // Before the command and the token are looked at, so help needs neither.
  if (inv.help) {
    out << adminUsage();
    return 0;
  }
  auto wanted = apiCallFor(inv.words);
  if (auto* why = std::get_if<std::string>(&wanted)) return usageError(*why);
  const auto& api = std::get<ApiCall>(wanted);
  std::string tokenFile = inv.tokenFile;
  // The option comes first, then the environment variable, then the packaged path; an empty option
  // or variable counts as not given.
  if (tokenFile.empty()) {
    const char* env = std::getenv("RAVESK_ADMIN_TOKEN_FILE");
    tokenFile = env != nullptr && *env != '\0' ? env : std::string(kDefaultAdminTokenFile);
  }
  auto token = readAdminToken(tokenFile);
  if (!token) {
    err << "ravesk-dorl-devserver admin: " << token.error().message() << "\n";
    return 1;
  }
  auto answer = call(inv.address, api.method, api.target, *token);
  if (auto* failure = std::get_if<std::string>(&answer)) {
    err << "ravesk-dorl-devserver admin: " << *failure << "\n";
    return 1;
  }
  return report(std::get<Answer>(answer), inv, out, err);
}

}  // namespace ravesk::devserver
