// Writes a small host record as XML with the installed runtime.
#include <cstdio>

#include "runtime/core/workspace.h"
#include "runtime/xml/composer.h"

int main() {
    ws_init();
    xml_init();
    if (xml_create_document(0) == nullptr) return 1;
    XmlNode* host = xml_append_element(xml_root(0), u"host");
    xml_set_attribute(host, u"name", u"example");
    xml_set_text(xml_append_element(host, u"port"), u"8080");
    xml_compose_with_flags(0, COMPOSE_NO_DECLARATION, 0);
    char* text = t16_to_utf8_alloc(ws_address(0));
    // The results of the append, attribute and compose calls are not tested one by one; xml_failed
    // is asked once here, before anything is printed.
    const bool written = text != nullptr && !xml_failed(0) && std::printf("%s\n", text) > 0;
    text_free(text);
    xml_free_all();
    ws_free();
    // A buffered write error may show only at the flush.
    return written && std::fflush(stdout) == 0 ? 0 : 1;
}
