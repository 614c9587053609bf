/* The least a process can do to give a writer's result: print its two lines
 * and write its file's bytes (held in the binary) to the same relative path.
 * The floor against which process-bench.sh times each writer process.
 *
 * usage: varoka_minimal_writer statuscodes|httpconfig|hostconfig [atomic]
 * With "atomic" the file is written beside the target under a temporary
 * name, synced and renamed over it, as a replacing writer must. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "minimal_writer_files.h"

struct output {
    const char* name;
    const char* opening;
    const char* closing;
    const char* path;
    const char* temporary;
    const unsigned char* bytes;
    size_t size;
};

static const struct output outputs[] = {
    {"statuscodes", "Create default_http_status_codes.xml...",
     "Default status codes xml created: default_http_status_codes.xml",
     "../cfg/default_http_status_codes.xml", "../cfg/.default_http_status_codes.xml.tmp",
     status_codes_bytes, sizeof status_codes_bytes},
    {"httpconfig", "Create default_http_config.xml...",
     "Default config xml created: default_http_config.xml", "../cfg/default_http_config.xml",
     "../cfg/.default_http_config.xml.tmp", http_config_bytes, sizeof http_config_bytes},
    {"hostconfig", "Create default_host.xml...", "Default config xml created: default_host.xml",
     "../cfg/hosts/default_host.xml", "../cfg/hosts/.default_host.xml.tmp", host_bytes,
     sizeof host_bytes},
};

int main(int argc, char** argv) {
    const struct output* out = NULL;
    for (size_t i = 0; argc > 1 && i < sizeof outputs / sizeof outputs[0]; ++i)
        if (strcmp(argv[1], outputs[i].name) == 0) out = &outputs[i];
    if (out == NULL) {
        fprintf(stderr, "usage: %s statuscodes|httpconfig|hostconfig [atomic]\n", argv[0]);
        return 2;
    }
    const int atomic = argc > 2 && strcmp(argv[2], "atomic") == 0;
    puts(out->opening);
    fflush(stdout);
    FILE* file = fopen(atomic ? out->temporary : out->path, "wb");
    if (file != NULL) {
        fwrite(out->bytes, 1, out->size, file);
        if (atomic) {
            fflush(file);
            fsync(fileno(file));
        }
        fclose(file);
        if (atomic) rename(out->temporary, out->path);
    }
    puts(out->closing);
    return 0;
}
