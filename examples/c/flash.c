/* flash: load a firmware file and flash one Tarvel device with libtarvel.
 *
 * Linux, with libtarvel-dev:
 *   cc flash.c $(pkg-config --cflags --libs tarvel) -o flash
 *   ./flash udp:127.0.0.1:6234 app.hex
 * Windows, in the zip's sdk folder, with MinGW-w64 (then tarvel.dll beside flash.exe):
 *   gcc examples\flash.c -Iinclude lib\libtarvel.dll.a -o flash.exe
 * or with Microsoft's compiler, in a Developer Command Prompt:
 *   cl examples\flash.c /Iinclude lib\tarvel.lib shell32.lib
 *   flash.exe udp:127.0.0.1:6234 app.hex
 */
#include <tarvel.h>

#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
/* libtarvel takes every path and target as UTF-8. A Windows program's char argv is in the ANSI
 * code page, which cannot hold every file name (Pruefung.hex with its umlaut on a Japanese
 * system, or the reverse), so the arguments are taken as Windows gives them, UTF-16, and
 * converted. */
#include <windows.h>
#include <shellapi.h>

static char **utf8_arguments(int *count)
{
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), count);
    char **utf8 = wide ? calloc((size_t)*count + 1, sizeof *utf8) : NULL;
    for (int k = 0; utf8 && k < *count; ++k) {
        int size = WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, NULL, 0, NULL, NULL);
        utf8[k] = malloc((size_t)size);
        if (!utf8[k] || !WideCharToMultiByte(CP_UTF8, 0, wide[k], -1, utf8[k], size, NULL, NULL))
            return NULL;
    }
    LocalFree(wide);
    return utf8;
}
#endif

static void progress(void *user, tarvel_phase phase, uint32_t done, uint32_t total, int round)
{
    static const char *names[] = {"", "connecting", "erasing", "programming", "verifying",
                                  "running"};
    (void)user;
    if (total == 0)
        printf("%s (round %d)\n", names[phase], round);
    else if (done == total)
        printf("programmed %u of %u records\n", (unsigned)done, (unsigned)total);
}

/* The device's log lines, as tarvel-flash prints them. */
static void log_line(void *user, const char *line)
{
    printf("%s: %s\n", (const char *)user, line);
}

int main(int argc, char **argv)
{
    char error[512];
    tarvel_firmware *firmware = NULL;
    tarvel_device *device = NULL;
    tarvel_status status;

#ifdef _WIN32
    argv = utf8_arguments(&argc);
    if (!argv) {
        fprintf(stderr, "flash: cannot read the command line\n");
        return 2;
    }
#endif
    if (argc != 3) {
        fprintf(stderr, "usage: %s TARGET FILE\n", argv[0]);
        return 2;
    }
    if (tarvel_firmware_load(argv[2], &firmware, error, sizeof error) != TARVEL_OK) {
        fprintf(stderr, "flash: %s\n", error);
        return 2;
    }
    printf("%s: 0x%08X, %u bytes, CRC 0x%04X\n", argv[2], (unsigned)tarvel_firmware_start(firmware),
           (unsigned)tarvel_firmware_length(firmware), (unsigned)tarvel_firmware_crc(firmware));
    if (tarvel_open(argv[1], NULL, &device, error, sizeof error) != TARVEL_OK) {
        fprintf(stderr, "flash: %s\n", error);
        tarvel_firmware_free(firmware);
        return 2;
    }
    tarvel_set_log(device, log_line, argv[1]);
    status = tarvel_flash(device, firmware, 0, 1, progress, NULL);
    if (status == TARVEL_OK) {
        tarvel_result result = {.size = sizeof result};
        tarvel_last_result(device, &result);
        printf("flashed and verified in %d round(s): %u bytes in %.2f s, device CRC 0x%04X, "
               "%u frames resent; the application runs\n",
               result.rounds, (unsigned)result.bytes, result.seconds,
               (unsigned)result.device_crc, (unsigned)result.resent_frames);
    } else
        fprintf(stderr, "flash: %s: %s\n", tarvel_status_text(status), tarvel_device_error(device));
    tarvel_close(device);
    tarvel_firmware_free(firmware);
    return status == TARVEL_OK ? 0 : 1;
}
