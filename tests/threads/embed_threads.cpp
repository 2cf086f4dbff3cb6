/*
 * A thread-safe engine serving requests on several threads at once, as a threaded web
 * server does: the engine's embed library started once, then one thread per name given,
 * each running ROUNDS requests of SCRIPT, all threads starting each round together.
 *
 *   embed_threads PHP_INI SCRIPT ROUNDS NAME...
 *
 * Request ROUND of thread NAME has the URI "/NAME/ROUND?req=NAME-ROUND" (REQUEST_URI,
 * QUERY_STRING and $_GET) and prints "NAME ROUND: <its output>" once it has ended.
 * Needs an engine built with --enable-zts --enable-embed.
 */
#include <sapi/embed/php_embed.h>
#include <SAPI.h>
#include <main/php_main.h>
#include <main/php_variables.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef ZTS
#error "serving requests on several threads needs a thread-safe engine"
#endif

namespace {

struct request_data {
    std::string uri;
    std::string query;
    std::string script;
    std::string output;
};

thread_local request_data *current = nullptr;
std::mutex print_lock;

/* All threads start a round together, so their requests run side by side. */
class round_gate {
public:
    explicit round_gate(size_t parties) : parties_(parties)
    {
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        size_t generation = generation_;
        if (++arrived_ == parties_) {
            arrived_ = 0;
            generation_++;
            all_.notify_all();
            return;
        }
        all_.wait(lock, [&] { return generation != generation_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable all_;
    size_t parties_;
    size_t arrived_ = 0;
    size_t generation_ = 0;
};

size_t thread_write(const char *text, size_t len)
{
    if (current) {
        current->output.append(text, len);
    }
    return len;
}

void thread_variables(zval *server)
{
    if (!current) {
        return;
    }
    const request_data &r = *current;
    std::string self = r.uri.substr(0, r.uri.find('?'));
    const std::pair<const char *, const std::string *> values[] = {
        {"REQUEST_METHOD", nullptr}, {"HTTP_HOST", nullptr},         {"REQUEST_URI", &r.uri},
        {"QUERY_STRING", &r.query},  {"SCRIPT_FILENAME", &r.script}, {"PHP_SELF", &self},
        {"SCRIPT_NAME", &self},
    };
    for (const auto &v : values) {
        const char *text = v.second ? v.second->c_str() : (v.first[0] == 'R' ? "GET" : "threads.test");
        php_register_variable_safe(v.first, text, strlen(text), server);
    }
}

void serve(const std::string &name, const std::string &script, int rounds, round_gate *gate)
{
    (void)ts_resource(0);
    for (int round = 0; round < rounds; round++) {
        request_data request;
        request.query = "req=" + name + "-" + std::to_string(round);
        request.uri = "/" + name + "/" + std::to_string(round) + "?" + request.query;
        request.script = script;
        current = &request;
        gate->wait();

        SG(options) |= SAPI_OPTION_NO_CHDIR;
        SG(request_info).request_method = "GET";
        SG(request_info).request_uri = (char *)request.uri.c_str();
        SG(request_info).query_string = (char *)request.query.c_str();
        SG(request_info).path_translated = (char *)request.script.c_str();
        if (php_request_startup() == SUCCESS) {
            SG(headers_sent) = 1;
            SG(request_info).no_headers = 1;
            zend_file_handle file;
            zend_stream_init_filename(&file, request.script.c_str());
            php_execute_script(&file);
            zend_destroy_file_handle(&file);
        } else {
            request.output = "(request did not start)";
        }
        php_request_shutdown(nullptr);
        current = nullptr;
        std::lock_guard<std::mutex> lock(print_lock);
        printf("%s %d: %s\n", name.c_str(), round, request.output.c_str());
        fflush(stdout);
    }
    ts_free_thread();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: %s PHP_INI SCRIPT ROUNDS NAME...\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    php_tsrm_startup();
    zend_signal_startup();
    sapi_startup(&php_embed_module);
    php_embed_module.php_ini_path_override = argv[1];
    php_embed_module.ub_write = thread_write;
    php_embed_module.register_server_variables = thread_variables;
    php_embed_module.executable_location = argv[0];
    if (php_embed_module.startup(&php_embed_module) == FAILURE) {
        fprintf(stderr, "the engine did not start\n");
        return 1;
    }
    int rounds = atoi(argv[3]);
    round_gate gate((size_t)(argc - 4));
    std::vector<std::thread> threads;
    for (int i = 4; i < argc; i++) {
        threads.emplace_back(serve, std::string(argv[i]), std::string(argv[2]), rounds, &gate);
    }
    for (auto &t : threads) {
        t.join();
    }
    php_module_shutdown();
    sapi_shutdown();
    tsrm_shutdown();
    return 0;
}
