/* Reads speech from a 16-bit PCM WAV file as the engine takes it: 16 kHz mono. Other rates and
 * channel counts are mixed down and resampled (linear interpolation, enough for speech in an
 * example); anything that is not 16-bit PCM is refused with the ffmpeg line that converts it. */
#ifndef ZU_EXAMPLES_WAV_READ_H
#define ZU_EXAMPLES_WAV_READ_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kWavEngineRate = 16000 };

static uint32_t wav_u32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static unsigned wav_u16(const unsigned char* p) { return p[0] | p[1] << 8; }

/* n_in mono samples at rate_in to 16 kHz; frees in. NULL when out of memory. */
static int16_t* wav_resample(int16_t* in, size_t n_in, uint32_t rate_in, size_t* n_out) {
    if (rate_in == kWavEngineRate) { *n_out = n_in; return in; }
    const size_t n = (size_t)((double)n_in * kWavEngineRate / rate_in);
    int16_t* out = malloc((n ? n : 1) * sizeof *out);
    for (size_t k = 0; out && k < n; ++k) {
        const double at = (double)k * rate_in / kWavEngineRate;
        const size_t i = (size_t)at;
        const double next = i + 1 < n_in ? in[i + 1] : in[i];
        const double v = in[i] + (at - (double)i) * (next - in[i]);
        out[k] = (int16_t)(v >= 0 ? v + 0.5 : v - 0.5);
    }
    free(in);
    *n_out = n;
    return out;
}

/* The samples of path at 16 kHz mono (malloc'ed, the caller frees them) and their count; NULL with
 * a one-line reason on stderr when the file does not open or is not 16-bit PCM. */
static int16_t* wav_read(const char* path, int* n_samples) {
    unsigned char riff[12], chunk[8], fmt[16];
    int16_t* pcm = NULL;
    unsigned channels = 0;
    uint32_t rate = 0;
    int have_fmt = 0;
    size_t n = 0;
    FILE* f = fopen(path, "rb");
    if (!f) { fprintf(stderr, "%s: cannot open\n", path); return NULL; }
    if (fread(riff, 1, 12, f) != 12 || memcmp(riff, "RIFF", 4) || memcmp(riff + 8, "WAVE", 4)) {
        fprintf(stderr, "%s: not a WAV file (convert it: ffmpeg -i %s -ar 16000 -ac 1 -c:a pcm_s16le speech.wav)\n",
                path, path);
        fclose(f);
        return NULL;
    }
    while (fread(chunk, 1, 8, f) == 8) {               /* chunks: id, size, body (padded to even) */
        uint32_t size = wav_u32(chunk + 4);
        if (!memcmp(chunk, "fmt ", 4) && size >= 16 && fread(fmt, 1, 16, f) == 16) {
            channels = wav_u16(fmt + 2);
            rate = wav_u32(fmt + 4);
            have_fmt = wav_u16(fmt) == 1 && wav_u16(fmt + 14) == 16 && channels >= 1 && channels <= 8 &&
                       rate >= 4000 && rate <= 384000;
            size -= 16;
        } else if (!memcmp(chunk, "data", 4) && have_fmt) {
            size_t cap = 16000;
            pcm = malloc(cap * sizeof *pcm);
            unsigned char b[2 * 8];
            while (pcm && n < size / (2 * channels)) {  /* up to the chunk size or the end of the file */
                if (fread(b, 2, channels, f) != channels) break;
                if (n == cap) {
                    int16_t* bigger = realloc(pcm, 2 * cap * sizeof *pcm);
                    if (!bigger) { free(pcm); pcm = NULL; break; }
                    pcm = bigger;
                    cap *= 2;
                }
                int sum = 0; /* channels mixed down */
                for (unsigned c = 0; c < channels; ++c) sum += (int16_t)wav_u16(b + 2 * c);
                pcm[n++] = (int16_t)(sum / (int)channels);
            }
            break;
        }
        if (fseek(f, (long)size + (size & 1), SEEK_CUR) != 0) break;
    }
    fclose(f);
    if (pcm && n > 0) {
        size_t out_n = 0;
        pcm = wav_resample(pcm, n, rate, &out_n);
        if (pcm) { *n_samples = (int)out_n; return pcm; }
    }
    free(pcm);
    if (have_fmt)
        fprintf(stderr, "%s: no speech samples\n", path);
    else
        fprintf(stderr, "%s: not 16-bit PCM (convert it: ffmpeg -i %s -ar 16000 -ac 1 -c:a pcm_s16le speech.wav)\n",
                path, path);
    return NULL;
}

#endif
