/* The anchor of bench/windows/run.sh: what curl itself costs under Wine. Sends
 * <dir>\f0001.bin ... <dir>\f<count>.bin to <url> over one connection, one
 * store after the other, each driven by curl_multi_wait() or, with "poll",
 * curl_multi_poll() (the call the Windows build of curl waits out its cap
 * in). Built with the programs' own toolchain.
 *
 *   anchor.exe wait|poll <url ending in /> <dir> <count> <user> <password>
 */
#include <curl/curl.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static size_t readFile(char* buf, size_t size, size_t n, void* f) {
    return fread(buf, size, n, (FILE*)f);
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: anchor wait|poll url dir count user password\n");
        return 2;
    }
    const int poll = strcmp(argv[1], "poll") == 0;
    const int count = atoi(argv[4]);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_easy_setopt(easy, CURLOPT_USERNAME, argv[5]);
    curl_easy_setopt(easy, CURLOPT_PASSWORD, argv[6]);
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readFile);
    for (int i = 1; i <= count; ++i) {
        char path[1024], url[1024];
        snprintf(path, sizeof path, "%s\\f%04d.bin", argv[3], i);
        snprintf(url, sizeof url, "%sf%04d.bin", argv[2], i);
        FILE* f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "anchor: cannot open %s\n", path);
            return 1;
        }
        curl_easy_setopt(easy, CURLOPT_URL, url);
        curl_easy_setopt(easy, CURLOPT_READDATA, f);
        curl_multi_add_handle(multi, easy);
        int running = 1;
        CURLcode result = CURLE_OK;
        while (running) {
            curl_multi_perform(multi, &running);
            if (!running)
                break;
            if (poll)
                curl_multi_poll(multi, NULL, 0, 50, NULL);
            else
                curl_multi_wait(multi, NULL, 0, 50, NULL);
        }
        int left = 0;
        CURLMsg* m;
        while ((m = curl_multi_info_read(multi, &left)))
            if (m->msg == CURLMSG_DONE)
                result = m->data.result;
        curl_multi_remove_handle(multi, easy);
        fclose(f);
        if (result != CURLE_OK) {
            fprintf(stderr, "anchor: %s: %s\n", url, curl_easy_strerror(result));
            return 1;
        }
    }
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
    curl_global_cleanup();
    return 0;
}
