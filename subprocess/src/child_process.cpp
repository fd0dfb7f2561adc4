/*
 * Starts a program with fork and exec, reads its captured output through pipes and ends it by its
 * PID. pid_ is -1 while there is no child to wait for; reap clears it and keeps the status, so a
 * PID already collected is not signalled again. read_line takes lines from out_buffer_, and finish
 * starts with what it left there. The destructor, move assignment and finish all go through stop
 * before they close the pipes. Nothing is locked, so an object belongs to one thread at a time.
 */
#include "subprocess/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace subprocess {
namespace {

using clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit; after the deadline it gives 0,
// and poll just looks.
int remaining_ms(clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what is available on `fd`; false at the end of the output.
bool drain_into(int fd, std::string& buffer)
{
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    // An interrupted or empty-handed read is not the end of the output; a read of 0 bytes or
    // another error is.
    return n < 0 && (errno == EINTR || errno == EAGAIN);
}

void make_pipe(int fds[2])
{
    // Close-on-exec keeps the pipe ends out of the started program. The exec pipe depends on it:
    // its closing at exec is what tells the parent that exec worked.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
}

}  // namespace

std::optional<std::string> find_program(const std::string& program)
{
    // A path is returned as given, without a look at the disk; if it is wrong, exec fails and the
    // constructor reports it.
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // The <= lets an empty last entry count: with "/bin:" the second round starts at 5, the size,
    // finds an empty entry and looks in the current directory.
    while (start <= dirs.size()) {
        const std::size_t end = dirs.find(':', start);
        std::string dir =
            dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    if (argv.empty()) throw std::invalid_argument("no program to start");
    const std::optional<std::string> program = find_program(argv[0]);
    if (!program) throw std::runtime_error("cannot start " + argv[0] + ": not found on PATH");

    // Everything the child needs is prepared before fork: it only calls async-signal-safe
    // functions between fork and exec.
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};  // carries errno when exec fails
    if (options.capture_stdout) make_pipe(out_pipe);
    if (options.capture_stderr) make_pipe(err_pipe);
    make_pipe(exec_pipe);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(errno));
    if (pid == 0) {
        if (options.own_process_group) ::setpgid(0, 0);
        // The death signal covers only a parent that dies after this call. One that died since the
        // fork shows as a changed parent PID, and the child leaves.
        if (options.die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
        }
        // A signal mask and ignored signals survive exec. Without the reset, a parent that blocks
        // or ignores SIGTERM would start a child that stop could end only with SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        const int out = options.capture_stdout ? out_pipe[1] : options.stdout_fd;
        const int err = options.capture_stderr ? err_pipe[1] : options.stderr_fd;
        // The copy made by dup2 does not carry close-on-exec, so it stays open in the new program.
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        ::execv(program->c_str(), args.data());
        const int error = errno;
        ssize_t ignored = ::write(exec_pipe[1], &error, sizeof error);
        (void)ignored;
        ::_exit(127);
    }

    // From here the parent gives up its write ends. If it kept them, its reads would never see the
    // end of the output.
    pid_ = pid;
    ::close(exec_pipe[1]);
    if (options.capture_stdout) {
        ::close(out_pipe[1]);
        out_fd_ = out_pipe[0];
    }
    if (options.capture_stderr) {
        ::close(err_pipe[1]);
        err_fd_ = err_pipe[0];
    }
    int exec_error = 0;
    ssize_t n;
    // A successful exec closes the pipe and the read gives 0 bytes; a failed one sends its errno.
    // Either way the constructor returns or throws only once the outcome is known.
    do {
        n = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
    } while (n < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_error)) {
        // No destructor runs for an object whose constructor throws, so the child is collected
        // here.
        stop();
        throw std::runtime_error("cannot start " + *program + ": " + std::strerror(exec_error));
    }
}

ChildProcess::~ChildProcess()
{
    stop();
    close_pipes();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept
{
    if (this != &other) {
        // The child held so far is ended first, as its PID is about to be overwritten; this may
        // take the whole grace period.
        stop();
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        status_ = std::exchange(other.status_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
        out_buffer_ = std::move(other.out_buffer_);
    }
    return *this;
}

void ChildProcess::close_pipes()
{
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    out_fd_ = err_fd_ = -1;
}

void ChildProcess::reap(int wait_status)
{
    pid_ = -1;
    // An exit with 3 gives 3; an end by SIGKILL gives 128 + 9 = 137.
    status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

bool ChildProcess::running()
{
    if (pid_ < 0) return false;
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, WNOHANG) == pid_) reap(wait_status);
    return pid_ >= 0;
}

void ChildProcess::signal(int signal)
{
    // running() collects a child that has ended, so the signal cannot reach a stranger that was
    // given its PID.
    if (running()) ::kill(pid_, signal);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout)
{
    const clock::time_point deadline = clock::now() + timeout;
    for (;;) {
        // The buffer is searched before the pipe is polled: one read can bring several lines, and
        // they are still handed out after the pipe has closed.
        const std::size_t newline = out_buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = out_buffer_.substr(0, newline);
            out_buffer_.erase(0, newline + 1);
            return line;
        }
        // A last piece without a newline is not returned; it stays in the buffer for finish.
        if (out_fd_ < 0) return std::nullopt;
        pollfd ready{out_fd_, POLLIN, 0};
        const int rc = ::poll(&ready, 1, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return std::nullopt;
        if (!drain_into(out_fd_, out_buffer_)) {
            ::close(out_fd_);
            out_fd_ = -1;
        }
    }
}

ProcessEnd ChildProcess::finish(std::chrono::milliseconds timeout)
{
    const clock::time_point deadline = clock::now() + timeout;
    ProcessEnd end;
    end.out = std::move(out_buffer_);
    out_buffer_.clear();
    // Read both outputs to their ends first, so the process never blocks on a full pipe.
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd fds[2];
        nfds_t count = 0;
        if (out_fd_ >= 0) fds[count++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[count++] = {err_fd_, POLLIN, 0};
        const int rc = ::poll(fds, count, remaining_ms(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) {
            end.timed_out = true;
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event leads to a read, also a hang-up without data, because the read is what
            // finds the end.
            if (fds[i].revents == 0) continue;
            const bool is_out = fds[i].fd == out_fd_;
            if (!drain_into(fds[i].fd, is_out ? end.out : end.err)) {
                ::close(fds[i].fd);
                (is_out ? out_fd_ : err_fd_) = -1;
            }
        }
    }
    // A process can close its outputs and run on, so its end is awaited separately, under the same
    // deadline.
    while (!end.timed_out && running()) {
        if (clock::now() >= deadline) {
            end.timed_out = true;
            break;
        }
        ::usleep(2000);  // the outputs are closed; the process is about to end
    }
    // For a process that has ended this just returns its status; one that had to be stopped and
    // dies of SIGTERM gives 143.
    end.status = stop();
    close_pipes();
    return end;
}

int ChildProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ < 0) return status_;
    if (!running()) return status_;
    ::kill(pid_, SIGTERM);
    const clock::time_point deadline = clock::now() + grace;
    while (running()) {
        if (clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int wait_status = 0;
            // SIGKILL cannot be caught or ignored, so this wait has no deadline.
            if (::waitpid(pid_, &wait_status, 0) == pid_) reap(wait_status);
            break;
        }
        ::usleep(2000);  // polling the child's end; SIGCHLD belongs to the embedding program
    }
    return status_;
}

}  // namespace subprocess
