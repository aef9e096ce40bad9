#include "support/fake_google.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace vu::testing {

namespace {

// The hostnames the certificates are made for; connect_to() maps each of them onto the server, in
// this order.
constexpr const char* kHosts[] = {"accounts.google.com", "oauth2.googleapis.com", "www.googleapis.com",
                                  "youtube.googleapis.com"};
// Granted by default and always reported on refresh.
constexpr const char* kScope = "https://www.googleapis.com/auth/youtube.force-ssl";
// Granted instead of kScope after grant_scope(false), so a test can see a narrower consent.
constexpr const char* kNarrowScope = "https://www.googleapis.com/auth/youtube.upload";

// Seconds since the epoch as a double, so a fractional expires_in or processing time is kept.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Computes the PKCE S256 challenge: SHA-256, standard base64, then URL-safe. A 32-byte digest
// needs 4*((32+2)/3) = 44 characters plus one for the NUL that EVP_EncodeBlock writes.
std::string base64url_sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  // n excludes the NUL; the single '=' that pads a 32-byte digest is then stripped, leaving the
  // 43-character form /token compares with the stored challenge.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Leaves only the RFC 3986 unreserved characters as they are and writes every other byte as %XX in
// upper-case hex, e.g. a space gives %20 and '/' gives %2F.
std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // High nibble then low nibble, e.g. ':' (0x3A) gives %3A.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string with_query(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

// Google's error body for the Data API.
FakeGoogle::Json api_error(int code, const std::string& reason, const std::string& message) {
  // The one reason sits in an errors array beside the top-level message, so a client can read
  // either error.message or error.errors[0].reason.
  return {{"error",
           {{"code", code},
            {"message", message},
            {"errors", {{{"message", message}, {"domain", "global"}, {"reason", reason}}}}}}};
}

void send_json(httplib::Response& res, int status, const FakeGoogle::Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

// Promises a body that never comes: httplib closes the connection when the
// provider fails, after the status line and headers went out.
void drop_connection(httplib::Response& res) {
  res.status = 200;
  // The declared length of 64 goes out in the headers; the provider returning false at once means
  // none of it is written.
  res.set_content_provider(64, "application/json", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
}

// Clears what a handler already wrote before applying the fault, so an after-effect fault carries
// no Location or JSON from the real answer. A null body leaves only the status and the fault's
// headers.
void answer_with(httplib::Response& res, const FakeGoogle::Fault& fault) {
  res.headers.clear();
  res.body.clear();
  // A dropping fault ignores its status, headers and body.
  if (fault.drop) return drop_connection(res);
  res.status = fault.status;
  for (const auto& [name, value] : fault.headers) res.set_header(name, value);
  if (!fault.body.is_null()) res.set_content(fault.body.dump(), "application/json; charset=UTF-8");
}

// Replaces the answer with a fault scripted to come after the effect, on
// every way out of a handler.
class AfterEffect {
 public:
  // Keeps a reference to the caller's optional, so the guard must be declared after it and is
  // destroyed before it.
  AfterEffect(httplib::Response& res, const std::optional<FakeGoogle::Fault>& fault) : res_(res), fault_(fault) {}
  // Runs as the handler returns, after its state change and real answer, so only the response is
  // replaced and the effect stays.
  ~AfterEffect() {
    if (fault_ && fault_->after_effect) answer_with(res_, *fault_);
  }
  AfterEffect(const AfterEffect&) = delete;
  AfterEffect& operator=(const AfterEffect&) = delete;

 private:
  httplib::Response& res_;
  const std::optional<FakeGoogle::Fault>& fault_;
};

// Lower-case hex, two characters per byte, as video_sha256() returns it.
std::string hex_of(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

// A fresh SHA-256 context whose shared_ptr frees it with EVP_MD_CTX_free, so a session and a chunk
// in flight can each own one.
std::shared_ptr<EVP_MD_CTX> new_hash() {
  std::shared_ptr<EVP_MD_CTX> hash(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr);
  return hash;
}

}  // namespace

// Handlers are installed here, so they are in place before start() lets any request in.
FakeGoogle::FakeGoogle(const std::filesystem::path& dir)
    : certificates_(dir, std::vector<std::string>(std::begin(kHosts), std::end(kHosts))), server_(certificates_) {
  install_handlers();
}

// Stopping here keeps server threads from running handlers while the members they use are
// destroyed.
FakeGoogle::~FakeGoogle() { stop(); }

void FakeGoogle::start() { server_.start(); }
void FakeGoogle::stop() { server_.stop(); }

// One connect-to entry per name in kHosts, joined with commas, for VU_CONNECT_TO.
std::string FakeGoogle::connect_to() const {
  std::string out;
  for (const char* host : kHosts) out += (out.empty() ? "" : ",") + server_.connect_to(host);
  return out;
}

// The two variables handed to a client under test: VU_CONNECT_TO with the host mapping and
// VU_CA_FILE with the CA file path.
platform::MapEnvironment FakeGoogle::environment() const {
  return {{"VU_CONNECT_TO", connect_to()}, {"VU_CA_FILE", ca_file().string()}};
}

// Carries the same client_id and client_secret that /o/oauth2/auth and /token check.
FakeGoogle::Json FakeGoogle::client_secret_json() const {
  return {{"installed",
           {{"client_id", client_id()},
            {"project_id", "fake-project"},
            {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
            {"token_uri", "https://oauth2.googleapis.com/token"},
            {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
            {"client_secret", client_secret()},
            {"redirect_uris", {"http://localhost"}}}}};
}

// Creates home if needed, then limits the file to owner read and write.
void FakeGoogle::write_client_secret(const std::filesystem::path& home) const {
  std::filesystem::create_directories(home);
  std::ofstream(home / "client_secret.json") << client_secret_json().dump();
  std::filesystem::permissions(home / "client_secret.json", std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write);
}

// Adds or replaces a user's channels. The first user ever added consents until consent_as() names
// another; a user's first channel is the one new uploads are assigned to.
void FakeGoogle::add_user(const std::string& user, std::vector<Channel> channels) {
  std::lock_guard lock(mutex_);
  users_[user] = std::move(channels);
  if (consent_user_.empty()) consent_user_ = user;
}

// Takes effect for codes issued afterwards; codes already issued keep their user.
void FakeGoogle::consent_as(const std::string& user) {
  std::lock_guard lock(mutex_);
  consent_user_ = user;
}

// While set, the consent page redirects with error=access_denied instead of a code.
void FakeGoogle::refuse_consent(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void FakeGoogle::grant_scope(bool grant) {
  std::lock_guard lock(mutex_);
  grant_scope_ = grant;
}

// Caller must hold mutex_. Tokens are numbered from the shared serial_, e.g. ya29.fake-7, and kept
// in issue order for access_tokens().
std::string FakeGoogle::new_access_token(const std::string& user, double expires_in) {
  const std::string token = "ya29.fake-" + std::to_string(++serial_);
  access_[token] = Token{user, now_seconds() + expires_in};
  access_order_.push_back(token);
  return token;
}

// Builds credentials as a client would store them, with a live access token and a refresh token
// /token will honour, so a test can start logged in. The expiry is cut to whole seconds and
// written as UTC ISO 8601.
FakeGoogle::Json FakeGoogle::issue_credentials(const std::string& user, double expires_in) {
  std::lock_guard lock(mutex_);
  const std::string token = new_access_token(user, expires_in);
  // Numbered after the access token, so the pair differs, e.g. ya29.fake-3 and 1//fake-refresh-4.
  const std::string refresh = "1//fake-refresh-" + std::to_string(++serial_);
  refresh_[refresh] = user;
  const auto expiry = std::chrono::system_clock::time_point(
      std::chrono::seconds(static_cast<long long>(now_seconds() + expires_in)));
  const std::time_t t = std::chrono::system_clock::to_time_t(expiry);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return {{"token", token},
          {"refresh_token", refresh},
          {"token_uri", "https://oauth2.googleapis.com/token"},
          {"client_id", client_id()},
          {"client_secret", client_secret()},
          {"scopes", {kScope}},
          {"universe_domain", "googleapis.com"},
          {"account", ""},
          {"expiry", text}};
}

// Only one token fault is kept: a second call before the next /token request replaces the first,
// and the next request of any grant type uses it up.
void FakeGoogle::fail_next_token_call(int status, const std::string& error) {
  std::lock_guard lock(mutex_);
  token_fault_ = {status, error};
}

// key is a "METHOD path" string such as "PUT /upload/youtube/v3/videos"; nth counts from the next
// request, so 1 means the very next one.
void FakeGoogle::inject(const std::string& key, int nth, Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(PendingFault{key, nth, std::move(fault)});
}

void FakeGoogle::fail_next(const std::string& key, int status, const Json& body) {
  Fault fault;
  fault.status = status;
  fault.body = body;
  inject(key, 1, std::move(fault));
}

// Caller must hold mutex_. Counts the request, then ticks down every pending fault on this key;
// the first to reach zero is returned and removed. If two faults with nth 1 are queued, they fire
// on the next request and the one after.
std::optional<FakeGoogle::Fault> FakeGoogle::arrive(const std::string& key) {
  ++counts_[key];
  std::optional<Fault> due;
  for (auto it = faults_.begin(); it != faults_.end();) {
    if (it->key == key && --it->countdown <= 0) {
      if (!due) {
        due = std::move(it->fault);
        it = faults_.erase(it);
        continue;
      }
      it->countdown = 1;  // due together with another: the next request
    }
    ++it;
  }
  return due;
}

int FakeGoogle::token_calls() const {
  std::lock_guard lock(mutex_);
  return token_calls_;
}

// Keys are "METHOD path", e.g. requests("POST /token"); the OAuth handlers count too, and an
// unseen key gives 0.
int FakeGoogle::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> FakeGoogle::access_tokens() const {
  std::lock_guard lock(mutex_);
  return access_order_;
}

std::map<std::string, FakeGoogle::Json> FakeGoogle::videos() const {
  std::lock_guard lock(mutex_);
  return videos_;
}

std::string FakeGoogle::video_sha256(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = video_sha_.find(id);
  return it == video_sha_.end() ? std::string() : it->second;
}

// The next PUT on any of these sessions gets 404; sessions started later are not marked.
void FakeGoogle::expire_sessions() {
  std::lock_guard lock(mutex_);
  for (auto& [id, session] : sessions_) session.expired = true;
}

// Arms the single hold point, replacing any earlier one. Clearing holding_ and released_ keeps an
// old release from letting the new hold through.
void FakeGoogle::hold(const std::string& key, int nth, Hold when) {
  std::lock_guard lock(mutex_);
  hold_key_ = key;
  hold_countdown_ = nth;
  hold_when_ = when;
  holding_ = false;
  released_ = false;
}

// True once a handler is parked at the hold, false if the time runs out first.
bool FakeGoogle::wait_until_held(double seconds) {
  std::unique_lock lock(mutex_);
  return hold_changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return holding_; });
}

// Clearing hold_key_ stops later requests from matching; released_ stays set until the next
// hold().
void FakeGoogle::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  hold_key_.clear();
  hold_changed_.notify_all();
}

// Caller holds lock. At the armed point, marks it held, wakes wait_until_held() and waits, which
// frees mutex_ so the test can inspect state and call release(). Returns false only from a
// before-effect hold, telling the handler to drop the connection without its change; an
// after-effect hold only delays the answer.
bool FakeGoogle::maybe_hold(const std::string& key, Hold when, std::unique_lock<std::mutex>& lock) {
  // With nth 2, the first matching request passes (2 to 1) and the second stops (1 to 0); after
  // that the countdown stays 0 and every request passes.
  if (key != hold_key_ || when != hold_when_ || hold_countdown_ <= 0) return true;
  if (--hold_countdown_ > 0) return true;
  holding_ = true;
  hold_changed_.notify_all();
  hold_changed_.wait(lock, [&] { return released_; });
  return when == Hold::after_effect;
}

// GET /youtube/v3/videos reports a new upload as processing until this many seconds have passed.
void FakeGoogle::processing_takes(double seconds) {
  std::lock_guard lock(mutex_);
  processing_seconds_ = seconds;
}

// A merge patch; an unknown id creates a video from the patch alone.
void FakeGoogle::patch_video(const std::string& id, const Json& patch) {
  std::lock_guard lock(mutex_);
  videos_[id].merge_patch(patch);
}

// POST playlistItems accepts only playlists added here.
void FakeGoogle::add_playlist(const std::string& playlist_id, const std::string& channel_id) {
  std::lock_guard lock(mutex_);
  playlists_[playlist_id] = channel_id;
}

std::vector<std::string> FakeGoogle::playlist_items(const std::string& playlist_id) const {
  std::lock_guard lock(mutex_);
  auto it = playlist_items_.find(playlist_id);
  return it == playlist_items_.end() ? std::vector<std::string>{} : it->second;
}

// Seeds an item directly, with no check that the playlist or video exists.
void FakeGoogle::add_playlist_item(const std::string& playlist_id, const std::string& video_id) {
  std::lock_guard lock(mutex_);
  playlist_items_[playlist_id].push_back(video_id);
}

std::vector<FakeGoogle::Json> FakeGoogle::captions(const std::string& video_id) const {
  std::lock_guard lock(mutex_);
  auto it = captions_.find(video_id);
  return it == captions_.end() ? std::vector<Json>{} : it->second;
}

std::string FakeGoogle::caption_bytes(const std::string& caption_id) const {
  std::lock_guard lock(mutex_);
  auto it = caption_bytes_.find(caption_id);
  return it == caption_bytes_.end() ? std::string() : it->second;
}

// Removes the caption from every video's list; its bytes stay in caption_bytes_.
void FakeGoogle::delete_caption(const std::string& caption_id) {
  std::lock_guard lock(mutex_);
  for (auto& [video, list] : captions_)
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Json& c) { return c["id"] == caption_id; }), list.end());
}

std::map<std::string, std::string> FakeGoogle::thumbnails() const {
  std::lock_guard lock(mutex_);
  return thumbnails_;
}

// Caller must hold mutex_. Empty when the header is not "Bearer <token>", the token is unknown, or
// its expiry is now or past; handlers answer empty with 401.
std::string FakeGoogle::user_of(const httplib::Request& req) {
  const std::string authorization = req.get_header_value("Authorization");
  const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
  auto it = access_.find(token);
  if (it == access_.end() || it->second.expires <= now_seconds()) return {};
  return it->second.user;
}

void FakeGoogle::install_handlers() {
  auto& http = server_.http();
  http.set_logger(nullptr);

  // Validates the authorisation request, then redirects straight to the loopback redirect_uri,
  // echoing state, with either a code or access_denied. The code remembers the consenting user,
  // the challenge, the redirect URI and the granted scope for /token to check.
  http.Get("/o/oauth2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++counts_["GET " + req.path];
    const std::string redirect_uri = req.get_param_value("redirect_uri");
    const std::string state = req.get_param_value("state");
    // Anything but a loopback redirect with an S256 challenge gets a plain 400 and no redirect, so
    // the listener is never reached.
    if (req.get_param_value("client_id") != client_id() || redirect_uri.rfind("http://localhost:", 0) != 0 ||
        req.get_param_value("code_challenge_method") != "S256" || req.get_param_value("code_challenge").empty()) {
      res.status = 400;
      res.set_content("invalid_request", "text/plain");
      return;
    }
    res.status = 302;
    if (refuse_) {
      res.set_header("Location", with_query(redirect_uri, "error=access_denied&state=" + percent_encode(state)));
      return;
    }
    const std::string code = "4/fake-code-" + std::to_string(++serial_);
    const std::string scope = grant_scope_ ? kScope : kNarrowScope;
    codes_[code] = Grant{consent_user_, req.get_param_value("code_challenge"), redirect_uri, scope};
    res.set_header("Location",
                   with_query(redirect_uri, "code=" + percent_encode(code) + "&state=" + percent_encode(state) + "&scope=" +
                                                percent_encode(scope)));
  });

  // Counted before any check, so token_calls() includes rejected and injected failures.
  http.Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    ++token_calls_;
    ++counts_["POST " + req.path];
    // An injected fault comes before every check and is used once.
    if (token_fault_) {
      const auto [status, error] = *token_fault_;
      token_fault_.reset();
      send_json(res, status, {{"error", error}, {"error_description", "injected"}});
      return;
    }
    if (req.get_param_value("client_id") != client_id() || req.get_param_value("client_secret") != client_secret()) {
      send_json(res, 401, {{"error", "invalid_client"}});
      return;
    }
    const std::string grant = req.get_param_value("grant_type");
    // The verifier must hash to the stored challenge and redirect_uri must match exactly; the code
    // is erased on success, so a replay gets invalid_grant.
    if (grant == "authorization_code") {
      auto it = codes_.find(req.get_param_value("code"));
      if (it == codes_.end() || it->second.redirect_uri != req.get_param_value("redirect_uri") ||
          base64url_sha256(req.get_param_value("code_verifier")) != it->second.challenge) {
        send_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Bad code or verifier"}});
        return;
      }
      // Copied because the erase invalidates it.
      const Grant granted = it->second;
      codes_.erase(it);
      const std::string refresh = "1//fake-refresh-" + std::to_string(++serial_);
      refresh_[refresh] = granted.user;
      send_json(res, 200,
                {{"access_token", new_access_token(granted.user, 3599)},
                 {"expires_in", 3599},
                 {"refresh_token", refresh},
                 {"scope", granted.scope},
                 {"token_type", "Bearer"}});
      return;
    }
    // A refresh token is never used up or rotated: the answer has no new one and always reports
    // kScope, even when the code grant was narrower.
    if (grant == "refresh_token") {
      auto it = refresh_.find(req.get_param_value("refresh_token"));
      if (it == refresh_.end()) {
        send_json(res, 400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
        return;
      }
      send_json(res, 200,
                {{"access_token", new_access_token(it->second, 3599)},
                 {"expires_in", 3599},
                 {"scope", kScope},
                 {"token_type", "Bearer"}});
      return;
    }
    send_json(res, 400, {{"error", "unsupported_grant_type"}});
  });

  // Starts a resumable session: needs uploadType=resumable, a JSON body and
  // X-Upload-Content-Length, and answers with a Location carrying the upload_id the PUT handler
  // looks up.
  http.Post("/upload/youtube/v3/videos", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    const auto fault = arrive("POST " + req.path);
    if (fault && !fault->after_effect) return answer_with(res, *fault);
    const AfterEffect after(res, fault);
    const std::string user = user_of(req);
    if (user.empty()) {
      send_json(res, 401, api_error(401, "authError", "Invalid Credentials"));
      return;
    }
    Json resource = Json::parse(req.body, nullptr, false);
    // A missing or non-numeric length leaves -1, rejected below like any negative one.
    long long size = -1;
    try {
      size = std::stoll(req.get_header_value("X-Upload-Content-Length"));
    } catch (const std::exception&) {
    }
    if (req.get_param_value("uploadType") != "resumable" || resource.is_discarded() || size < 0) {
      send_json(res, 400, api_error(400, "invalidArgument", "bad session request"));
      return;
    }
    // A released before-effect hold drops the connection with no session made; an after-effect
    // hold only delays the 200.
    if (!maybe_hold("POST /upload/youtube/v3/videos", Hold::before_effect, lock)) return drop_connection(res);
    const std::string id = "session" + std::to_string(++serial_);
    sessions_[id] = Session{user, resource, size, 0, new_hash(), {}, false};
    maybe_hold("POST /upload/youtube/v3/videos", Hold::after_effect, lock);
    res.status = 200;
    res.set_header("Location", "https://www.googleapis.com/upload/youtube/v3/videos?uploadType=resumable&upload_id=" + id);
  });

  // The transfer reads its body as a stream into a copy of the session's
  // hash, so neither a chunk nor a whole 1 GiB file is held in memory; the
  // copy becomes the session's only when the chunk takes effect.
  http.Put("/upload/youtube/v3/videos", [this](const httplib::Request& req, httplib::Response& res,
                                               const httplib::ContentReader& content) {
    std::unique_lock lock(mutex_);
    const std::string key = "PUT " + req.path;
    const auto fault = arrive(key);
    const std::string session_id = req.get_param_value("upload_id");
    long long first = -1, last = -1, total = -1;
    const std::string range = req.get_header_value("Content-Range");
    const bool is_chunk = std::sscanf(range.c_str(), "bytes %lld-%lld/%lld", &first, &last, &total) == 3;
    std::shared_ptr<EVP_MD_CTX> hash;
    long long received_before = -1;
    // received is read together with the hash copy, so if another chunk lands while this body
    // streams, the check below sees the mismatch and answers with progress instead of counting
    // bytes twice.
    if (auto it = sessions_.find(session_id); it != sessions_.end() && is_chunk) {
      received_before = it->second.received;
      hash = new_hash();
      EVP_MD_CTX_copy_ex(hash.get(), it->second.hash.get());
    }
    // Other requests, including ones on this session, run while the body streams.
    lock.unlock();
    // The atomic is read without the lock; only real chunks wait, giving a test time to act
    // mid-transfer.
    if (const int delay = chunk_delay_ms_.load(); delay > 0 && is_chunk)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    long long length = 0;
    const bool complete = content([&](const char* data, std::size_t size) {
      if (hash) EVP_DigestUpdate(hash.get(), data, size);
      length += static_cast<long long>(size);
      return true;
    });
    lock.lock();
    // A body cut short is answered by dropping the connection, before any fault or change.
    if (!complete) return drop_connection(res);
    if (fault && !fault->after_effect) return answer_with(res, *fault);
    const AfterEffect after(res, fault);
    if (user_of(req).empty()) {
      send_json(res, 401, api_error(401, "authError", "Invalid Credentials"));
      return;
    }
    auto it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.expired) {
      send_json(res, 404, api_error(404, "notFound", "session not found"));
      return;
    }
    Session& session = it->second;
    // Once a session has its video, every later PUT on it, status query included, gets the video
    // again.
    auto answer_done = [&] { send_json(res, 200, videos_[session.video_id]); };
    // 308 with the bytes held so far, e.g. 1000 received gives bytes=0-999; nothing received sends
    // no Range.
    auto answer_progress = [&] {
      res.status = 308;
      if (session.received > 0) res.set_header("Range", "bytes=0-" + std::to_string(session.received - 1));
    };
    if (!session.video_id.empty()) return answer_done();
    if (range.rfind("bytes */", 0) == 0) return answer_progress();
    // The chunk must declare the session's total and carry exactly last-first+1 bytes, e.g. bytes
    // 0-999/5000 with a 1000-byte body.
    if (!is_chunk || total != session.size || last - first + 1 != length) {
      send_json(res, 400, api_error(400, "badContentRange", "bad range"));
      return;
    }
    // A chunk that does not start where the session stands, or that raced another, changes nothing
    // and gets the current progress so the client can resume.
    if (first != session.received || received_before != session.received) return answer_progress();
    if (!maybe_hold(key, Hold::before_effect, lock)) return drop_connection(res);
    session.received += length;
    // The streamed copy becomes the session's hash only here, so a rejected or raced chunk leaves
    // the digest as it was.
    session.hash = hash;
    if (session.received < session.size) {
      maybe_hold(key, Hold::after_effect, lock);
      return answer_progress();
    }
    // The last chunk creates the video: its channel is the user's first one, or empty when the
    // user has none, and it stays processing until GET videos sees processing_seconds_ pass.
    session.video_id = "vid" + std::to_string(++serial_);
    Json resource = session.resource;
    resource["id"] = session.video_id;
    resource["kind"] = "youtube#video";
    resource["snippet"]["channelId"] = users_[session.user].empty() ? "" : users_[session.user].front().id;
    resource["status"]["uploadStatus"] = "uploaded";
    resource["processingDetails"] = {{"processingStatus", "processing"}};
    videos_[session.video_id] = resource;
    video_created_[session.video_id] = now_seconds();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    EVP_DigestFinal_ex(session.hash.get(), digest, &digest_length);
    video_sha_[session.video_id] = hex_of(digest, digest_length);
    maybe_hold(key, Hold::after_effect, lock);
    answer_done();
  });

  // Answers a faulted (before its effect) or unauthorised request; true when
  // it did.
  auto refused = [this](const std::optional<Fault>& fault, const httplib::Request& req, httplib::Response& res) {
    if (fault && !fault->after_effect) {
      answer_with(res, *fault);
      return true;
    }
    if (user_of(req).empty()) {
      send_json(res, 401, api_error(401, "authError", "Invalid Credentials"));
      return true;
    }
    return false;
  };

  // The switch to processed happens lazily on this read. A video made only by patch_video has no
  // creation time, which reads as 0 and so counts as long past.
  http.Get("/youtube/v3/videos", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("GET " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    Json items = Json::array();
    if (auto it = videos_.find(req.get_param_value("id")); it != videos_.end()) {
      if (now_seconds() - video_created_[it->first] >= processing_seconds_ &&
          it->second["status"].value("uploadStatus", std::string()) == "uploaded") {
        it->second["status"]["uploadStatus"] = "processed";
        it->second["processingDetails"]["processingStatus"] = "succeeded";
      }
      items.push_back(it->second);
    }
    send_json(res, 200, {{"kind", "youtube#videoListResponse"}, {"items", items}});
  });

  // Copies each field under the body's status into the stored video's status; every other part of
  // the body is ignored.
  http.Put("/youtube/v3/videos", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("PUT " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    const Json body = Json::parse(req.body, nullptr, false);
    auto it = body.is_object() ? videos_.find(body.value("id", std::string())) : videos_.end();
    if (it == videos_.end()) {
      send_json(res, 404, api_error(404, "videoNotFound", "video not found"));
      return;
    }
    for (const auto& item : body["status"].items()) it->second["status"][item.key()] = item.value();
    send_json(res, 200, it->second);
  });

  // Records only the upload's Content-Type for the video, replacing any earlier one.
  http.Post("/upload/youtube/v3/thumbnails/set", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("POST " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    const std::string video = req.get_param_value("videoId");
    if (!videos_.count(video)) {
      send_json(res, 404, api_error(404, "videoNotFound", "video not found"));
      return;
    }
    thumbnails_[video] = req.get_header_value("Content-Type");
    send_json(res, 200, {{"kind", "youtube#thumbnailSetResponse"}, {"items", Json::array()}});
  });

  http.Get("/youtube/v3/playlists", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("GET " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    Json items = Json::array();
    if (auto it = playlists_.find(req.get_param_value("id")); it != playlists_.end())
      items.push_back({{"id", it->first}, {"snippet", {{"channelId", it->second}}}});
    send_json(res, 200, {{"items", items}});
  });

  // An item is listed once for each time the video was added, so a duplicate add shows twice.
  http.Get("/youtube/v3/playlistItems", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("GET " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    Json items = Json::array();
    for (const auto& video : playlist_items_[req.get_param_value("playlistId")])
      if (video == req.get_param_value("videoId")) items.push_back({{"id", "item-" + video}});
    send_json(res, 200, {{"items", items}});
  });

  // Adds without checking for duplicates; the item id is item-<videoId>, so repeated adds share an
  // id.
  http.Post("/youtube/v3/playlistItems", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    const auto fault = arrive("POST " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    const Json body = Json::parse(req.body, nullptr, false);
    const std::string playlist = body.is_discarded() ? "" : body["snippet"].value("playlistId", std::string());
    if (!playlists_.count(playlist)) {
      send_json(res, 404, api_error(404, "playlistNotFound", "playlist not found"));
      return;
    }
    const std::string video = body["snippet"]["resourceId"].value("videoId", std::string());
    if (!maybe_hold("POST /youtube/v3/playlistItems", Hold::before_effect, lock)) return drop_connection(res);
    playlist_items_[playlist].push_back(video);
    maybe_hold("POST /youtube/v3/playlistItems", Hold::after_effect, lock);
    send_json(res, 200, {{"id", "item-" + video}, {"snippet", body["snippet"]}});
  });

  // An unknown video gives an empty list.
  http.Get("/youtube/v3/captions", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("GET " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    send_json(res, 200, {{"items", captions_[req.get_param_value("videoId")]}});
  });

  http.Post("/upload/youtube/v3/captions", [this, refused](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex_);
    const auto fault = arrive("POST " + req.path);
    if (refused(fault, req, res)) return;
    const AfterEffect after(res, fault);
    // multipart/related: a JSON part, then the caption bytes.
    const std::string type = req.get_header_value("Content-Type");
    const auto at = type.find("boundary=");
    if (type.rfind("multipart/related", 0) != 0 || at == std::string::npos) {
      send_json(res, 400, api_error(400, "badContent", "not multipart"));
      return;
    }
    // "boundary=" has 9 characters, so Content-Type multipart/related; boundary=xyz gives the
    // delimiter --xyz.
    const std::string boundary = "--" + type.substr(at + 9);
    std::vector<std::string> parts;
    std::size_t pos = req.body.find(boundary);
    // Each part runs from after its blank line to the CRLF before the next delimiter; the closing
    // delimiter followed by "--" ends the loop.
    while (pos != std::string::npos) {
      const std::size_t start = pos + boundary.size();
      if (req.body.compare(start, 2, "--") == 0) break;
      const std::size_t next = req.body.find("\r\n" + boundary, start);
      if (next == std::string::npos) break;
      const std::size_t content = req.body.find("\r\n\r\n", start);
      parts.push_back(req.body.substr(content + 4, next - content - 4));
      pos = next + 2;
    }
    // Exactly two parts: JSON metadata with a snippet, then the caption bytes, stored as sent.
    const Json meta = parts.size() == 2 ? Json::parse(parts[0], nullptr, false) : Json();
    if (parts.size() != 2 || meta.is_discarded() || !meta.contains("snippet")) {
      send_json(res, 400, api_error(400, "badContent", "bad parts"));
      return;
    }
    const std::string video = meta["snippet"].value("videoId", std::string());
    // The same name and language on the same video gives 409 before any hold.
    for (const auto& existing : captions_[video])
      if (existing["snippet"]["name"] == meta["snippet"]["name"] &&
          existing["snippet"]["language"] == meta["snippet"]["language"]) {
        send_json(res, 409, api_error(409, "captionExists", "caption exists"));
        return;
      }
    if (!maybe_hold("POST /upload/youtube/v3/captions", Hold::before_effect, lock)) return drop_connection(res);
    const std::string id = "caption" + std::to_string(++serial_);
    Json resource = {{"kind", "youtube#caption"}, {"id", id}, {"snippet", meta["snippet"]}};
    resource["snippet"]["status"] = "serving";
    captions_[video].push_back(resource);
    caption_bytes_[id] = parts[1];
    maybe_hold("POST /upload/youtube/v3/captions", Hold::after_effect, lock);
    send_json(res, 200, resource);
  });

  // Checks the token itself and needs mine=true. A valid token whose user was never added lists no
  // channels; otherwise channels come in the order add_user() gave them.
  http.Get("/youtube/v3/channels", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const auto fault = arrive("GET " + req.path);
    if (fault && !fault->after_effect) return answer_with(res, *fault);
    const AfterEffect after(res, fault);
    const std::string authorization = req.get_header_value("Authorization");
    const std::string token = authorization.rfind("Bearer ", 0) == 0 ? authorization.substr(7) : "";
    auto it = access_.find(token);
    if (it == access_.end() || it->second.expires <= now_seconds()) {
      send_json(res, 401, api_error(401, "authError", "Invalid Credentials"));
      return;
    }
    if (req.get_param_value("mine") != "true") {
      send_json(res, 400, api_error(400, "missingRequiredParameter", "mine is required"));
      return;
    }
    Json items = Json::array();
    for (const auto& channel : users_[it->second.user])
      items.push_back({{"kind", "youtube#channel"}, {"id", channel.id}, {"snippet", {{"title", channel.title}}}});
    send_json(res, 200, {{"kind", "youtube#channelListResponse"}, {"items", items}});
  });
}

}  // namespace vu::testing
