/* The installer's operating-system layer on POSIX systems (see platform.h). */
#include "platform.h"
#include "platform_shared.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

// Uses the steady clock, so changes to the wall clock do not move the deadlines.
static long long monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void kill_and_reap(pid_t pid)
{
    // Kills the child's process group first, then the child itself in case it had not yet made its
    // own group. It then reaps the child so no zombie remains, retrying waitpid only on
    // interrupts.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool plat_run_capture(const std::string &program, const std::vector<std::string> &args, int timeoutMs,
                      size_t maxOutput, std::string &output, std::string &error)
{
    output.clear();
    int out[2];
    int status[2];
    // Both pipes close on exec, so the program that runs does not inherit them. dup2 later gives
    // the output pipe to descriptors 1 and 2 without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        error = plat_error_text(errno);
        return false;
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
        error = plat_error_text(errno);
        close(out[0]);
        close(out[1]);
        return false;
    }
    // When /dev/null cannot be opened, the child runs with standard input closed.
    int nul = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The argv array points into program and args and ends with the null entry that execvp
    // requires.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        /* Own process group, so a timeout also kills whatever the program started. */
        setpgid(0, 0);
        if (nul >= 0) {
            dup2(nul, 0);
        } else {
            close(0);
        }
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Resets SIGPIPE to its default, because an ignored signal would stay ignored across exec.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        int e = errno;
        // Reached only when exec failed. The error number goes to the parent through the status
        // pipe, and _exit skips the parent's exit handlers.
        ssize_t ignored = write(status[1], &e, sizeof(e));
        (void)ignored;
        _exit(127);
    }
    // errno is saved before the close calls can change it.
    int forkError = errno;
    close(out[1]);
    close(status[1]);
    if (nul >= 0) {
        close(nul);
    }
    if (pid < 0) {
        close(out[0]);
        close(status[0]);
        error = "cannot run " + program + ": " + plat_error_text(forkError);
        return false;
    }
    // Also set from the parent, so the group exists whichever of the two processes runs first.
    setpgid(pid, pid);

    /* The status pipe closes on a successful exec; otherwise it carries the exec error. */
    int execError = 0;
    ssize_t got;
    do {
        got = read(status[0], &execError, sizeof(execError));
    } while (got < 0 && errno == EINTR);
    close(status[0]);
    // A full int read means exec failed. End of file means exec succeeded and the program is
    // running.
    if (got == (ssize_t)sizeof(execError)) {
        close(out[0]);
        kill_and_reap(pid);
        error = "cannot run " + program + ": " + plat_error_text(execError);
        return false;
    }

    // One deadline covers both reading the output and waiting for the exit, so the wait gets only
    // the time left after reading.
    long long deadline = monotonic_ms() + timeoutMs;
    bool timedOut = false;
    bool flooded = false;
    char buffer[8192];
    for (;;) {
        long long left = deadline - monotonic_ms();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd pfd = {out[0], POLLIN, 0};
        // Waits at most a second per round so the deadline is checked again: with 2500 ms left it
        // waits 1000 ms, and with 300 ms left it waits 300 ms.
        int ready = poll(&pfd, 1, (int)(left > 1000 ? 1000 : left));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (ready == 0) {
            continue;
        }
        ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file, or a read error, ends the reading.
        if (n <= 0) {
            break;
        }
        output.append(buffer, (size_t)n);
        // Output of exactly maxOutput bytes is accepted; one byte more counts as flooding.
        if (output.size() > maxOutput) {
            flooded = true;
            break;
        }
    }
    close(out[0]);

    if (flooded) {
        kill_and_reap(pid);
        output.clear();
        error = plat_output_cap_text(maxOutput);
        return false;
    }
    int wstatus = 0;
    // waitpid has no timeout, so this polls for the exit every 10 ms until the same deadline.
    if (!timedOut) {
        for (;;) {
            pid_t done = waitpid(pid, &wstatus, WNOHANG);
            if (done == pid) {
                break;
            }
            if (done < 0 && errno != EINTR) {
                error = plat_error_text(errno);
                return false;
            }
            if (monotonic_ms() >= deadline) {
                timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (timedOut) {
        kill_and_reap(pid);
        // The timeout is shown in whole seconds, so 1500 ms prints as "1 s".
        error = "no answer within " + std::to_string(timeoutMs / 1000) + " s, killed";
        return false;
    }
    if (WIFEXITED(wstatus)) {
        if (WEXITSTATUS(wstatus) == 0) {
            return true;
        }
        error = "exit status " + std::to_string(WEXITSTATUS(wstatus));
        return false;
    }
    if (WIFSIGNALED(wstatus)) {
        error = std::string("signal: ") + strsignal(WTERMSIG(wstatus));
        return false;
    }
    error = "ended abnormally";
    return false;
}

std::string plat_executable_path()
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink adds no terminator. A result that fills the buffer's usable length may have been
    // cut, so it is treated as unknown.
    if (n <= 0 || n >= (ssize_t)sizeof(buffer) - 1) {
        return std::string();
    }
    return std::string(buffer, (size_t)n);
}

bool plat_getenv(const char *name, std::string &value)
{
    const char *found = getenv(name);
    if (!found) {
        value.clear();
        return false;
    }
    value = found;
    return true;
}

bool plat_sync_file(FILE *file)
{
    return fsync(fileno(file)) == 0;
}

FILE *plat_create_temp_beside(const std::string &target, unsigned mode, std::string &tempPath,
                              std::string &error)
{
    /* mkstemp opens with O_CREAT|O_EXCL: an existing name, a planted link included, is never reused. */
    std::string pattern = target + ".wyr-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp replaces the six X's in place, so the chosen name is read back from the buffer.
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "create " + pattern + ": " + plat_error_text(errno);
        return nullptr;
    }
    tempPath = name.data();
    FILE *file = nullptr;
    // On failure the file is both closed and deleted, so no empty temporary file is left beside
    // the target.
    if (fchmod(fd, (mode_t)mode) != 0 || !(file = fdopen(fd, "wb"))) {
        error = "create " + tempPath + ": " + plat_error_text(errno);
        close(fd);
        unlink(tempPath.c_str());
        return nullptr;
    }
    return file;
}

void plat_copy_owner(const std::string &model, const std::string &path)
{
    struct stat st;
    if (stat(model.c_str(), &st) == 0) {
        if (chown(path.c_str(), st.st_uid, st.st_gid) != 0) {
            /* Not allowed for an ordinary user; the new file then stays theirs. */
        }
    }
}
