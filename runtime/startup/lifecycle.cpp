#include "runtime/startup/lifecycle.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/containers/dyn_array.h"
#include "runtime/containers/hash_map.h"
#include "runtime/containers/linked_list.h"
#include "runtime/core/workspace.h"
#include "runtime/files/file.h"
#include "runtime/files/replace.h"
#include "runtime/console/console.h"
#include "runtime/xml/document.h"

namespace {

// The global record that program_start prepared, until shutdown releases it.
constinit void* started_record = nullptr;
constinit const RecordLayout* started_layout = nullptr;

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Descriptors 0-2 closed by whoever started us would be handed to the first
// files we open, and console lines would land in them.
void open_standard_descriptors() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// Leaves the terminal and the file system as they were, then ends the
// process by the same signal, so that its parent sees it.
void end_by_signal(int signal) noexcept {
    console_restore_from_signal();
    file_replace_end_by_signal(signal);
}

void install_signal_handlers() noexcept {
    // A console that went away, and a file-size limit, become write errors.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    struct sigaction handler{};
    handler.sa_handler = end_by_signal;
    sigemptyset(&handler.sa_mask);
    for (int signal : ENDING_SIGNALS) sigaddset(&handler.sa_mask, signal);
    for (int signal : ENDING_SIGNALS) {
        struct sigaction current{};
        // A signal ignored by whoever started us (nohup, background jobs)
        // stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaction(signal, &handler, nullptr);
    }
}

// The process-wide state, steps 1 to 6 of the order above.
void create_state(void (*bind_schemas)() noexcept) noexcept {
    locale_init();
    locale_messages_on_demand();
    ws_init();
    if (bind_schemas) bind_schemas();
    file_init();
    array_bind_hooks();
    list_bind_hooks();
    map_bind_hooks();
    xml_init();
}

}  // namespace

void program_start(const ProgramStart& program) noexcept {
    open_standard_descriptors();
    install_signal_handlers();
    create_state(program.bind_schemas);
    console_init();
    if (program.global_record && program.global_layout) {
        layout_init(program.global_record, program.global_layout);
        started_record = program.global_record;
        started_layout = program.global_layout;
    }
    console_open(program.texts.title);
    console_print_line(program.texts.opening);
}

int32_t runtime_init(void (*bind_schemas)() noexcept) noexcept {
    create_state(bind_schemas);
    if (ws_address(0) == nullptr || file_registry == nullptr || xml_documents() == nullptr ||
        xml_node_pool() == nullptr) {
        errno = ENOMEM;
        return 0;
    }
    return 1;
}

int32_t runtime_shutdown() noexcept {
    console_restore();
    xml_free_all();
    // A replacement never committed leaves no temporary file.
    file_replace_discard(OBJECT_ANY);
    file_close_all();
    if (started_record) {
        layout_free(started_record, started_layout);
        started_record = nullptr;
    }
    return 0;
}

void program_end() noexcept {
    runtime_shutdown();
    std::exit(exit_status);
}
