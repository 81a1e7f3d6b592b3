/* The C side of the package tests: runs one family of the C interface the way a C host does and
 * writes what it returned as raw little-endian arrays, for the tests to compare byte for byte.
 *
 *   oracle kp     <bundle> <i> <xs.f32> <xd.f32> <out_dir>   crop.f32, paste.u8 (zu_paste_crop of it)
 *   oracle drive  <bundle> <d> <out_dir>                     crop.f32, rgba.u8
 *   oracle fca    <encoder> <decoder> <pcm.f32> <out>        T x 63 deltas
 *   oracle a2x    <engine> <pcm.f32> <out_dir>               idx.i32, xs.f32, xd.f32, wn.f32 (push all, finish, pull)
 *   oracle motion <engine> <pcm.f32> <out_dir>               idx.i32, xs.f32, xd.f32
 *   oracle stream <bundle> <encoder> <pcm.f32> <out>         every frame, concatenated */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zu/zu.h>
#include <zu/zu_a2x.h>
#include <zu/zu_motion.h>

/* Runs one command per process: main picks a branch by command name and exact argument count,
   loads raw inputs with slurp, takes a handle through create, work and destroy, and writes the
   results with spill or, for stream, from the keep_frame callback. A failure that is detected ends
   the process with status 1 and a message on stderr, so early exits leave handles and buffers to
   the operating system. Files carry no header, so the reader must know shape and element type.
   slurp reports sizes in bytes and allocates at least one byte, which gives an empty file a
   non-null buffer with size 0. */
static void* slurp(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) { fprintf(stderr, "oracle: cannot open %s\n", path); exit(1); }
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    void* buf = malloc(n > 0 ? (size_t)n : 1);
    if (!buf || fread(buf, 1, (size_t)n, f) != (size_t)n) { fprintf(stderr, "oracle: cannot read %s\n", path); exit(1); }
    fclose(f);
    *size = (size_t)n;
    return buf;
}

/* An empty name makes dir itself the output path: "out" with "crop.f32" gives "out/crop.f32",
   while "out" with "" gives "out". The fclose result counts as part of the write, because buffered
   bytes may reach the disk only then. */
static void spill(const char* dir, const char* name, const void* data, size_t size) {
    char path[4096];
    snprintf(path, sizeof path, "%s%s%s", dir, name[0] ? "/" : "", name);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) { fprintf(stderr, "oracle: cannot write %s\n", path); exit(1); }
}

/* Returns 1 so that main can report and leave in a single return statement. */
static int fail(const char* what, const char* why) {
    fprintf(stderr, "oracle: %s: %s\n", what, why);
    return 1;
}

/* Carries the open output file through the callback's untyped user pointer; main opens and closes
   it. */
typedef struct { FILE* out; } stream_sink;

/* Appends one frame of w * h * 3 bytes. The index is ignored, so the order in the file is the
   order of the calls. */
static int keep_frame(void* user, int index, const uint8_t* rgb, int w, int h) {
    (void)index;
    fwrite(rgb, 1, (size_t)w * (size_t)h * 3, ((stream_sink*)user)->out);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return fail("usage", "see oracle.c");
    const char* cmd = argv[1];
    /* argc counts the program name and the command too, so five operands make 7. */
    if (!strcmp(cmd, "kp") && argc == 7) {
        zu_ctx* ctx = zu_create(argv[2], "render", 0, "");
        if (!ctx) return fail("zu_create", zu_last_error());
        size_t nxs, nxd;
        float* xs = slurp(argv[4], &nxs);
        float* xd = slurp(argv[5], &nxd);
        const int i = atoi(argv[3]), c = zu_crop(ctx);
        const float* crop = zu_render_kp_crop(ctx, i, xs, xd);
        if (!crop) return fail("zu_render_kp_crop", zu_last_error());
        /* The crop is 3 * c * c floats and is not freed here; it is read again by the paste below,
           so the context is destroyed only after both. */
        spill(argv[6], "crop.f32", crop, (size_t)3 * c * c * sizeof(float));
        const size_t bytes = (size_t)zu_width(ctx) * zu_height(ctx) * 3;
        uint8_t* frame = malloc(bytes);
        if (!zu_paste_crop(ctx, i, crop, frame, bytes)) return fail("zu_paste_crop", zu_last_error());
        spill(argv[6], "paste.u8", frame, bytes);
        zu_destroy(ctx);
        return 0;
    }
    if (!strcmp(cmd, "drive") && argc == 5) {
        zu_ctx* ctx = zu_create(argv[2], "render", 0, "");
        if (!ctx) return fail("zu_create", zu_last_error());
        const int d = atoi(argv[3]), c = zu_crop(ctx);
        const float* crop = zu_render_drive_crop(ctx, d);
        if (!crop) return fail("zu_render_drive_crop", zu_last_error());
        spill(argv[4], "crop.f32", crop, (size_t)3 * c * c * sizeof(float));
        /* Four bytes per pixel here, against three for the pasted frame of kp. */
        const size_t bytes = (size_t)zu_width(ctx) * zu_height(ctx) * 4;
        uint8_t* rgba = malloc(bytes);
        if (!zu_render_drive_rgba(ctx, d, rgba, bytes)) return fail("zu_render_drive_rgba", zu_last_error());
        spill(argv[4], "rgba.u8", rgba, bytes);
        zu_destroy(ctx);
        return 0;
    }
    if (!strcmp(cmd, "fca") && argc == 6) {
        zu_fca* f = zu_fca_create(argv[2], argv[3], 0);
        if (!f) return fail("zu_fca_create", zu_fca_last_error());
        size_t bytes;
        float* pcm = slurp(argv[4], &bytes);
        /* Rounds up to whole video frames: 640 samples give 1, 641 give (641 + 639) / 640 = 2, and
           0 give 0. */
        const int n = (int)(bytes / sizeof(float)), t = (n + 639) / 640;
        float* out = malloc((size_t)(t > 0 ? t : 1) * 63 * sizeof(float));
        const int got = zu_fca_deltas(f, pcm, n, out, t);
        if (got < 0) return fail("zu_fca_deltas", zu_fca_last_error());
        /* Writes the rows actually returned, not the capacity t. */
        spill(argv[5], "", out, (size_t)got * 63 * sizeof(float));
        zu_fca_destroy(f);
        return 0;
    }
    /* One branch serves both engines: exactly one of a and m is created, and the a2x flag selects
       the matching call at each step. */
    if ((!strcmp(cmd, "a2x") || !strcmp(cmd, "motion")) && argc == 5) {
        const int a2x = !strcmp(cmd, "a2x");
        zu_a2x* a = a2x ? zu_a2x_create(argv[2], 0) : NULL;
        zu_motion* m = a2x ? NULL : zu_motion_create(argv[2], 0, "");
        if (a2x ? !a : !m) return fail(cmd, a2x ? zu_a2x_last_error() : zu_motion_last_error());
        size_t bytes;
        float* pcm = slurp(argv[3], &bytes);
        const int n = (int)(bytes / sizeof(float));
        if (a2x ? !zu_a2x_push(a, pcm, n) : !zu_motion_push(m, pcm, n)) return fail(cmd, "push refused");
        if (a2x) zu_a2x_finish(a); else zu_motion_finish(m);
        /* The total is known only after finish; before it both families answer -1. */
        const int total = a2x ? zu_a2x_total(a) : zu_motion_total(m);
        /* The extra element keeps the allocation sizes above zero when the stream has no frames. */
        int* idx = malloc((size_t)(total + 1) * sizeof(int));
        float* xs = malloc((size_t)(total + 1) * 63 * sizeof(float));
        float* xd = malloc((size_t)(total + 1) * 63 * sizeof(float));
        float* wn = malloc((size_t)(total + 1) * sizeof(float));
        int got = 0;
        /* A pull may return fewer frames than asked, so each round continues at got, or at 63 *
           got in the keypoint arrays. With a total of 10, a first pull of 8 leaves the next one
           writing from float 504 with room for 2. */
        while (got < total) {
            const int k = a2x ? zu_a2x_pull_wn(a, idx + got, xs + 63 * got, xd + 63 * got, wn + got, total - got)
                              : zu_motion_pull(m, idx + got, xs + 63 * got, xd + 63 * got, total - got);
            /* Without this exit a pull that yields nothing would repeat forever. */
            if (k <= 0) return fail(cmd, "pull gave nothing before the total");
            got += k;
        }
        spill(argv[4], "idx.i32", idx, (size_t)got * sizeof(int));
        spill(argv[4], "xs.f32", xs, (size_t)got * 63 * sizeof(float));
        spill(argv[4], "xd.f32", xd, (size_t)got * 63 * sizeof(float));
        if (a2x) spill(argv[4], "wn.f32", wn, (size_t)got * sizeof(float));
        /* One of the two handles is null here, which both destroy functions accept. */
        zu_a2x_destroy(a);
        zu_motion_destroy(m);
        return 0;
    }
    if (!strcmp(cmd, "stream") && argc == 6) {
        zu_stream* s = zu_stream_create(argv[2], argv[3], 0, 0, 1.0f);
        if (!s) return fail("zu_stream_create", zu_stream_last_error());
        size_t bytes;
        float* pcm = slurp(argv[4], &bytes);
        stream_sink sink = {fopen(argv[5], "wb")};
        if (!sink.out) return fail("stream", "cannot open the output");
        /* The sink lives on this stack frame and is passed by address, so it has to outlast the
           run. */
        if (zu_stream_run(s, pcm, (int)(bytes / sizeof(float)), keep_frame, &sink) < 0)
            return fail("zu_stream_run", zu_stream_last_error());
        fclose(sink.out);
        zu_stream_destroy(s);
        return 0;
    }
    return fail("usage", "see oracle.c");
}
