/*
 * Sets up one global host record with default values and writes it as XML. The start descriptor
 * ties the record to its description and layout, the fill function then sets fields in place, and
 * the write function passes insert_host to the shared writer. The callback receives only the XML
 * root, so it reads the record from the global. Fields not assigned here, such as the log UUIDs,
 * are not touched by the fill.
 */
#include "tools/hostconfig-writer/host_config.h"

#include "runtime/serialize/insert.h"
#include "tools/common/bind_check.h"
#include "tools/common/writer.h"

namespace hostconfig {

constinit host host_config{};

namespace {

void insert_host(XmlNode* root) noexcept {
    insert_record(root, &host_config, host_schema.data());
}

}  // namespace

constinit const ProgramStart start{bind_checked<host_description>, &host_config,
                                   describe_layout<host_description>, CONSOLE_HOSTCONFIG_WRITER};

void fill_host_config() noexcept {
    host& h = host_config;
    fill_text(&h.description, u"Default Server");
    fill_text(&h.defaultfile, u"index.html");
    fill_text(&h.basedir, u"/srv/varoka-web/");
    h.http.max_clients = 10;
    h.http.port = 8080;
    fill_text(&h.http.binding, u"127.0.0.1");
    h.https.max_clients = 100;
    h.https.port = 8443;
    fill_text(&h.https.binding, u"127.0.0.1");
    // The HTTPS port, binding and file names are filled in even though the flag is 0.
    h.https.enabled = 0;
    fill_text(&h.https.CA, u"fullchain.pem");
    fill_text(&h.https.Certs, u"cert.pem");
    fill_text(&h.https.key, u"privkey.pem");
    fill_text(&h.https.key_pass, u"");
    h.cache.enable = 0;
    h.cache.time = 120;
    h.cache.maxsize = 1;
    h.cache.current = 0;
    fill_text(&h.log.AccesslogFile, u"/var/log/varokad/default_access.log");
    fill_text(&h.log.CachelogFile, u"/var/log/varokad/default_cache.log");
    fill_text(&h.log.ErrorlogFile, u"/var/log/varokad/default_error.log");
    fill_text(&h.log.DebuglogFile, u"/var/log/varokad/default_debug.log");
    // 524288, eight times the 65536 set below.
    h.mem.MaxFileSize = 0x80000;
    h.mem.DefaultBlockSize = 0x10000;
}

void write_host_config() noexcept {
    write_config_file(insert_host, u"../cfg/hosts/default_host.xml",
                      CONSOLE_HOSTCONFIG_WRITER.closing);
}

}  // namespace hostconfig
