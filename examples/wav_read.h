/* Reads the speech the engine expects from a WAV file: 16 kHz, mono, 16-bit PCM. Convert anything
 * else first, e.g. `ffmpeg -i in.mp3 -ar 16000 -ac 1 -c:a pcm_s16le speech.wav`. */
#ifndef ZU_EXAMPLES_WAV_READ_H
#define ZU_EXAMPLES_WAV_READ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t wav_u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

/* The samples of path (malloc'ed, the caller frees them) and their count; NULL with a one-line
 * reason on stderr when the file does not open or is not 16 kHz mono 16-bit PCM. */
static int16_t* wav_read(const char* path, int* n_samples) {
    unsigned char riff[12], chunk[8], fmt[16];
    int16_t* pcm = NULL;
    int have_fmt = 0;
    FILE* f = fopen(path, "rb");
    if (!f) { fprintf(stderr, "%s: cannot open\n", path); return NULL; }
    if (fread(riff, 1, 12, f) != 12 || memcmp(riff, "RIFF", 4) || memcmp(riff + 8, "WAVE", 4)) {
        fprintf(stderr, "%s: not a WAV file\n", path);
        fclose(f);
        return NULL;
    }
    while (fread(chunk, 1, 8, f) == 8) {               /* chunks: id, size, body (padded to even) */
        uint32_t size = wav_u32(chunk + 4);
        if (!memcmp(chunk, "fmt ", 4) && size >= 16 && fread(fmt, 1, 16, f) == 16) {
            have_fmt = (fmt[0] | fmt[1] << 8) == 1 && (fmt[2] | fmt[3] << 8) == 1 && wav_u32(fmt + 4) == 16000 &&
                       (fmt[14] | fmt[15] << 8) == 16;
            size -= 16;
        } else if (!memcmp(chunk, "data", 4) && have_fmt) {
            size_t n = 0, cap = 16000;
            pcm = malloc(cap * sizeof *pcm);
            while (pcm && n < size / 2) {              /* up to the chunk size or the end of the file */
                unsigned char b[2];
                if (fread(b, 1, 2, f) != 2) break;
                if (n == cap) {
                    int16_t* bigger = realloc(pcm, 2 * cap * sizeof *pcm);
                    if (!bigger) { free(pcm); pcm = NULL; break; }
                    pcm = bigger;
                    cap *= 2;
                }
                pcm[n++] = (int16_t)(b[0] | b[1] << 8);
            }
            *n_samples = (int)n;
            break;
        }
        if (fseek(f, (long)size + (size & 1), SEEK_CUR) != 0) break;
    }
    fclose(f);
    if (!pcm) fprintf(stderr, "%s: %s\n", path, have_fmt ? "no speech samples" : "not 16 kHz mono 16-bit PCM");
    return pcm;
}

#endif
