// The file properties on the atom ports, on the audio thread: a patch:Set hands its path to the
// host's worker, a patch:Get (or the worker's reply, or a restore) owes the host an answer with
// the path that plays.
#include <lv2/atom/util.h>
#include <lv2/patch/patch.h>

#include <cstring>

#include "plugin.hpp"

namespace {

int kind_of(const Plugin *self, LV2_URID property) {
    for (int k = 0; k < FILE_KINDS; k++)
        if (property == self->u.file[k]) return k;
    return -1;
}

// A patch:Set of a file property: to the worker, or answered at once with what still plays when
// the path cannot go there (no worker, too long, not a path, the worker's queue full).
void set_file(Plugin *self, int kind, const LV2_Atom *value) {
    self->tell[kind] = true;
    if (!value || value->type != self->u.atom_Path || !self->worker) return;
    const char *s = static_cast<const char *>(LV2_ATOM_BODY_CONST(value));
    const size_t size = value->size;
    if (size == 0 || size > PATH_CAP || std::memchr(s, 0, size) != s + size - 1) return;
    struct {
        WorkHead head;
        char path[PATH_CAP];
    } req;
    req.head = WorkHead{(uint32_t)kind, 0, (uint32_t)(size - 1)};
    std::memcpy(req.path, s, size - 1);
    const uint32_t n = (uint32_t)(sizeof req.head + size - 1);
    if (self->worker->schedule_work(self->worker->handle, n, &req) == LV2_WORKER_SUCCESS) self->tell[kind] = false;
}

} // namespace

void patch_begin(Plugin *self) {
    if (!self->map || !self->notify) return;
    const uint32_t capacity = self->notify->atom.size;
    lv2_atom_forge_set_buffer(&self->forge, reinterpret_cast<uint8_t *>(self->notify), capacity);
    if (!lv2_atom_forge_sequence_head(&self->forge, &self->seq, 0)) self->seq = {};
}

void patch_read(Plugin *self) {
    if (!self->map || !self->control) return;
    const Uris &u = self->u;
    LV2_ATOM_SEQUENCE_FOREACH(self->control, ev) {
        if (ev->body.type != u.atom_Object && ev->body.type != u.atom_Blank) continue;
        const LV2_Atom_Object *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
        const LV2_Atom *property = nullptr, *value = nullptr;
        lv2_atom_object_get(obj, u.patch_property, &property, u.patch_value, &value, 0);
        const bool named = property && property->type == u.atom_URID;
        const int kind = named ? kind_of(self, reinterpret_cast<const LV2_Atom_URID *>(property)->body) : -1;
        if (obj->body.otype == u.patch_Set) {
            if (kind >= 0) set_file(self, kind, value);
        } else if (obj->body.otype == u.patch_Get) {
            // no property: all of them
            for (int k = 0; k < FILE_KINDS; k++)
                if (!property || k == kind) self->tell[k] = true;
        }
    }
}

void patch_write(Plugin *self) {
    if (!self->map || !self->notify || !self->seq.ref) return;
    LV2_Atom_Forge &f = self->forge;
    const Uris &u = self->u;
    for (int k = 0; k < FILE_KINDS; k++) {
        if (!self->tell[k]) continue;
        char path[PATH_CAP];
        const size_t n = path_peek(self->path[k], path);
        // the whole answer or none this time: room for the event, object, keys and the path
        if (f.size - f.offset < 96 + n) break;
        LV2_Atom_Forge_Frame obj;
        lv2_atom_forge_frame_time(&f, 0);
        lv2_atom_forge_object(&f, &obj, 0, u.patch_Set);
        lv2_atom_forge_key(&f, u.patch_property);
        lv2_atom_forge_urid(&f, u.file[k]);
        lv2_atom_forge_key(&f, u.patch_value);
        lv2_atom_forge_path(&f, path, (uint32_t)n);
        lv2_atom_forge_pop(&f, &obj);
        self->tell[k] = false;
    }
    lv2_atom_forge_pop(&f, &self->seq);
}
