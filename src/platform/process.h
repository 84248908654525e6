#pragma once
// Child processes (FFmpeg, system tools). The program and its arguments are a list handed to
// the new program as they are - there is never a shell in between to reinterpret them.
//
// Lifetime: a Process owns its child. The system's record of the child is released as soon
// as it ends, whether or not anyone calls wait(), so nothing lingers; destroying a Process
// whose child still runs ends it (with its group when it has one) and waits for that. When
// the Context given to start() ends, the child is ended the same way.
//
// Thread safety: pid(), wait(), kill(), running() and the output getters may be called from
// any thread at once; writeStdin() and closeStdin() from one thread at a time.
//
// Each system's implementation may ask something of the rest of the program (on Linux: leave
// SIGCHLD alone and never wait for "any child"); it says so at its top.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/encoding.h"
#include "core/error.h"

namespace hp::platform {

// What happens to the child's standard output or error output.
enum class Output {
  Discard,  // thrown away (the null device)
  Inherit,  // ours
  Capture,  // kept in full
  Tail,     // only the last `tailBytes` bytes are kept (for FFmpeg's chatter)
};

enum class Input {
  Null,     // the null device: a child that reads gets end of file at once
  Inherit,  // ours
  Pipe,     // written with writeStdin(), ended with closeStdin()
};

enum class ProcessGroup {
  Inherit,     // the child stays in our process group
  NewGroup,    // the child and what it starts form a group of their own; kill() ends the group
  NewSession,  // as NewGroup, and detached from our terminal or console
};

struct ProcessOptions {
  std::string program;             // a path, or a name looked up in our PATH
  std::vector<std::string> args;   // the arguments after the program name
  std::filesystem::path dir;       // working folder; empty: ours
  // The child's environment: ours plus `env` (later entries win), or exactly `env` when
  // replaceEnv is set.
  bool replaceEnv = false;
  std::vector<std::pair<std::string, std::string>> env;
  Input stdinMode = Input::Null;
  Output stdoutMode = Output::Discard;
  Output stderrMode = Output::Discard;
  std::size_t tailBytes = 4096;    // size of a Tail buffer
  ProcessGroup group = ProcessGroup::Inherit;
};

struct ExitStatus {
  int code = -1;   // the exit code when the process exited by itself, else -1
  // Where the system ends processes with signals: the one that ended it; else 0 (a child
  // ended by kill() elsewhere has its exit code).
  int signal = 0;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status 1", "signal: killed".
  std::string text() const;
};

// Keeps only the last `max` bytes written to it. Not locked: its owner serialises access.
class TailBuffer {
 public:
  explicit TailBuffer(std::size_t max) : max_(max) {}
  void write(std::string_view data);
  std::string text() const;
  std::size_t max() const { return max_; }

 private:
  std::size_t max_;
  std::string buf_;  // up to twice max_, so trimming is rare
};

class Process {
 public:
  // Starts the child. Fails (and starts nothing) when `ctx` has already ended, the program
  // cannot be found or run, or the working folder cannot be entered.
  static Result<Process> start(const Context& ctx, ProcessOptions opts);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const;
  // True until the child has ended.
  bool running() const;

  // Blocks until the child has ended and its output has been read to the end. After kill()
  // it does not wait for output still held open by a grandchild outside the group.
  ExitStatus wait();

  // Ends the child at once, or its whole group when it has one. Does nothing once the child
  // has ended and been released (its pid may belong to someone else by then).
  void kill();

  // Writes all of `data` to the child's standard input (Input::Pipe). A child that has
  // stopped reading gives an error; it never ends this program.
  Result<void> writeStdin(std::span<const std::uint8_t> data);
  Result<void> writeStdin(std::string_view data) { return writeStdin(asBytes(data)); }
  // Lets the child see end of file.
  void closeStdin();

  // What was kept of each stream (Capture: all so far; Tail: the last bytes so far).
  std::string stdoutText() const;
  std::string stderrText() const;

  struct Impl;

 private:
  explicit Process(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

struct Completed {
  ExitStatus status;
  std::string out;  // stdout as kept by its mode
  std::string err;  // stderr as kept by its mode
};

// Starts the child, closes its input (Input::Pipe is treated as an empty input) and waits
// for it. An error means it could not be started; a failing exit is in `status`.
Result<Completed> run(const Context& ctx, ProcessOptions opts);

}  // namespace hp::platform
