// Version and status names of the C interface.
#include "tuvo/encoder.h"
#include "tuvo/tuvo.h"

extern "C" {

// Gives C callers two stateless lookups: one forwards the encoder's brief version string, the
// other maps a status code to its constant's spelling.
const char* tuvo_version(void) { return tuvo::enc_get_version_brief(); }

// Each result is a string literal, so it stays valid for the whole run and the caller must not
// free it.
const char* tuvo_status_name(int status) {
    switch (status) {
        case TUVO_OK: return "TUVO_OK";
        case TUVO_NEED_MORE_INPUT: return "TUVO_NEED_MORE_INPUT";
        case TUVO_ERR_INVALID_ARGUMENT: return "TUVO_ERR_INVALID_ARGUMENT";
        case TUVO_ERR_NO_MEMORY: return "TUVO_ERR_NO_MEMORY";
        case TUVO_ERR_BAD_STATE: return "TUVO_ERR_BAD_STATE";
        case TUVO_ERR_UNSUPPORTED: return "TUVO_ERR_UNSUPPORTED";
        case TUVO_ERR_BUFFER_TOO_SMALL: return "TUVO_ERR_BUFFER_TOO_SMALL";
        case TUVO_ERR_ENCODER: return "TUVO_ERR_ENCODER";
        case TUVO_ERR_STREAM: return "TUVO_ERR_STREAM";
        case TUVO_ERR_STREAM_FATAL: return "TUVO_ERR_STREAM_FATAL";
        case TUVO_ERR_NO_INFO_TAG: return "TUVO_ERR_NO_INFO_TAG";
        // Codes without a case end here, so callers never get null.
        default: return "unknown status";
    }
}

}  // extern "C"
