#pragma once
// A fake of the Google services the system talks to, for tests and for
// trying the program without a Google account: HTTPS on loopback under the
// real host names (accounts.google.com, oauth2.googleapis.com,
// www.googleapis.com, youtube.googleapis.com), reached through
// VU_CONNECT_TO and trusted through VU_CA_FILE.
//
// It serves the OAuth authorisation endpoint (consent as a configurable
// Google user, or a refusal), the token endpoint (authorization_code with
// PKCE verification, refresh_token), channels.list (mine=true) by access
// token, resumable video uploads, videos list/update, thumbnails, playlists,
// playlist items and captions, with Google's error body shapes. Faults are
// scripted per request (a status for the n-th request, an answer lost after
// its effect, a dropped connection), and requests can be held for crash
// tests. Handlers run on server threads; all state is guarded.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/environment.h"
#include "support/tls_server.h"

struct evp_md_ctx_st;

namespace vu::testing {

class FakeGoogle {
 public:
  using Json = nlohmann::ordered_json;
  struct Channel {
    std::string id;
    std::string title;
  };

  explicit FakeGoogle(const std::filesystem::path& dir);
  ~FakeGoogle();

  void start();
  void stop();
  int port() const { return server_.port(); }
  const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
  // The VU_CONNECT_TO value for every host of the fake.
  std::string connect_to() const;
  // An environment that reaches and trusts the fake (VU_CONNECT_TO, VU_CA_FILE).
  platform::MapEnvironment environment() const;

  // The desktop OAuth client, and `client_secret.json` written into `home`.
  std::string client_id() const { return "fake-client.apps.googleusercontent.com"; }
  std::string client_secret() const { return "fake-secret"; }
  Json client_secret_json() const;
  void write_client_secret(const std::filesystem::path& home) const;

  // Google users and their channels; consent is given as `consent_user`.
  void add_user(const std::string& user, std::vector<Channel> channels);
  void consent_as(const std::string& user);
  void refuse_consent(bool refuse);
  // Whether the consent grants the YouTube scope (else only a narrower one).
  void grant_scope(bool grant);

  // Credentials in the authorised-user form for `user`, as a login would
  // store them; `expires_in` may be negative for an expired access token.
  Json issue_credentials(const std::string& user, double expires_in);

  // The next call of the token endpoint fails with `status` and the OAuth
  // error `error` ("invalid_grant", "server_error"...).
  void fail_next_token_call(int status, const std::string& error);

  // A scripted answer for one request. Requests are keyed by method and
  // path: "PUT /upload/youtube/v3/videos", "GET /youtube/v3/channels"...
  struct Fault {
    int status = 503;
    Json body = Json::object();  // sent as JSON; null sends no body
    std::vector<std::pair<std::string, std::string>> headers;  // "Range", "Retry-After"...
    // The request takes effect first and only its answer is replaced: a
    // final chunk stored and the video created, but the answer lost or odd.
    bool after_effect = false;
    // The connection is closed after the status line and headers instead
    // of a complete answer (the client sees a transport failure).
    bool drop = false;
  };
  // The `nth` request for `key` from now on (1: the next) is answered by
  // `fault`. Several faults may wait for the same key.
  void inject(const std::string& key, int nth, Fault fault);
  // The next request for `key` is answered with `status` and `body` instead.
  void fail_next(const std::string& key, int status, const Json& body);
  // Crash tests: the next request for `key` ("PUT /upload/youtube/v3/videos",
  // "POST /youtube/v3/playlistItems"...) counting from `nth` = 1 is held,
  // before or after its effect is applied, until release(). A request held
  // before its effect is then dropped without effect (it never arrived);
  // one held after it is answered (to a client that may be gone).
  enum class Hold { before_effect, after_effect };
  void hold(const std::string& key, int nth, Hold when);
  // Every upload chunk is answered this much later (a slow line, so that a
  // person or a browser test can watch the progress move).
  void set_chunk_delay(std::chrono::milliseconds delay) { chunk_delay_ms_ = static_cast<int>(delay.count()); }
  // Waits up to `seconds` for the held request to arrive.
  bool wait_until_held(double seconds);
  void release();
  int token_calls() const;
  int requests(const std::string& path) const;
  // Access tokens issued so far, newest last.
  std::vector<std::string> access_tokens() const;

  // Uploaded videos: id -> the resource as created, and the SHA-256 of the
  // bytes received for it.
  std::map<std::string, Json> videos() const;
  std::string video_sha256(const std::string& id) const;
  // Every open resumable session forgets its progress (404 from now on).
  void expire_sessions();
  // Seconds after creation at which a video's processing succeeds (0: at the
  // first status read).
  void processing_takes(double seconds);
  // Replaces fields of a stored video resource (tests of later steps).
  void patch_video(const std::string& id, const Json& patch);

  // Playlists of a channel, and the videos inserted into them.
  void add_playlist(const std::string& playlist_id, const std::string& channel_id);
  std::vector<std::string> playlist_items(const std::string& playlist_id) const;
  void add_playlist_item(const std::string& playlist_id, const std::string& video_id);

  // Captions per video (resources with `id` and `snippet`), and the bytes
  // received for each caption id.
  std::vector<Json> captions(const std::string& video_id) const;
  std::string caption_bytes(const std::string& caption_id) const;
  void delete_caption(const std::string& caption_id);
  // Thumbnails set per video: the content type received.
  std::map<std::string, std::string> thumbnails() const;

 private:
  struct Grant {
    std::string user;
    std::string challenge;
    std::string redirect_uri;
    std::string scope;
  };
  struct Token {
    std::string user;
    double expires;
  };
  struct Session {
    std::string user;
    Json resource;
    long long size = 0;
    long long received = 0;
    std::shared_ptr<evp_md_ctx_st> hash;  // SHA-256 of the bytes received so far
    std::string video_id;  // set once complete
    bool expired = false;
  };
  std::string user_of(const httplib::Request& req);  // caller holds mutex_; "" when unauthorised
  std::string new_access_token(const std::string& user, double expires_in);  // caller holds mutex_
  struct PendingFault {
    std::string key;
    int countdown;
    Fault fault;
  };
  // Counts a request for `key` and returns the fault scripted for it, if any.
  std::optional<Fault> arrive(const std::string& key);  // caller holds mutex_
  // Blocks (releasing mutex_) when `key` is held at `when`; false when the
  // request is to be dropped.
  bool maybe_hold(const std::string& key, Hold when, std::unique_lock<std::mutex>& lock);
  void install_handlers();

  TestCertificates certificates_;
  TlsTestServer server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, std::vector<Channel>> users_;
  std::string consent_user_;
  bool refuse_ = false;
  bool grant_scope_ = true;
  std::map<std::string, Grant> codes_;
  std::map<std::string, Token> access_;
  std::vector<std::string> access_order_;
  std::map<std::string, std::string> refresh_;  // refresh token -> user
  std::optional<std::pair<int, std::string>> token_fault_;
  std::vector<PendingFault> faults_;
  std::map<std::string, int> counts_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, Json> videos_;
  std::map<std::string, std::string> video_sha_;
  std::map<std::string, std::string> playlists_;                // id -> channel
  std::map<std::string, std::vector<std::string>> playlist_items_;
  std::map<std::string, std::string> thumbnails_;
  std::map<std::string, std::vector<Json>> captions_;
  std::map<std::string, std::string> caption_bytes_;
  std::map<std::string, double> video_created_;
  double processing_seconds_ = 0;
  int token_calls_ = 0;
  std::condition_variable hold_changed_;
  std::string hold_key_;
  int hold_countdown_ = 0;
  Hold hold_when_ = Hold::before_effect;
  bool holding_ = false;
  std::atomic<int> chunk_delay_ms_{0};
  bool released_ = false;
  int serial_ = 0;
};

}  // namespace vu::testing
