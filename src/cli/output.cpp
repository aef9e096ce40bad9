/*
 * Prints command results as single JSON lines and turns a command's exceptions into an output
 * document and an exit status.
 */
#include "cli/output.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "errors/error_kind.h"
#include "errors/errors.h"

namespace vu::cli {

void print_json(std::ostream& out, const text::Json& value) {
  out << text::to_cli_text(value) << '\n';
  out.flush();
}

int run_guarded(const std::function<int()>& command, std::ostream& out, std::ostream& err) {
  try {
    return command();
  } catch (const errors::Interrupted&) {
    text::Json doc = text::Json::object();
    doc["state"] = "stopped";
    doc["message"] = "已停止；再次运行 work 会查询原续传会话";
    print_json(out, doc);
    return 130;
  } catch (const errors::UplinkerError& e) {
    text::Json doc = text::Json::object();
    doc["error"] = std::string(e.code());
    doc["message"] = e.message();
    print_json(out, doc);
    return 2;
  } catch (const errors::LocalError&) {
  } catch (const std::system_error&) {
  } catch (const nlohmann::json::exception&) {
  } catch (const std::exception& e) {
    // Not one of the handled families: name its kind and place, never its
    // text, which may hold an address or a remote answer.
    std::string where;
    for (const auto& location : errors::diagnostic_locations(e)) where += " " + location;
    // std::endl flushes, so the line appears even if the process ends right after.
    err << "uplinker: unexpected failure " << errors::kind_name(e) << where << std::endl;
    return 1;
  }
  // Local failures of the three families above fall through to here and share one fixed document,
  // so their own messages never reach the output.
  text::Json doc = text::Json::object();
  doc["error"] = "local_error";
  doc["message"] = "本地参数、文件或数据库操作失败，请检查配置、空间与权限";
  print_json(out, doc);
  return 2;
}

}  // namespace vu::cli
