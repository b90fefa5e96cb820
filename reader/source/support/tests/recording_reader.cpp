// A reader module that records each call it is given, for the carrier-interface tests.
#include "recording_reader.h"

#include <winapi/errors.h>

#include "support/rdr.h"

namespace {

// The size of the block a function id carries; 0 where the block is the caller's own record, a handle or
// nothing.
size_t block_size(DWORD id, const void *block) {
    switch (id) {
    case SUPSYS_FUN_CONNECT_CARRIER:
        return sizeof(TRdrConnectCarrierBlock_);
    case SUPSYS_FUN_LOCAL_MACHINE:
    case SUPSYS_FUN_SELECT_APPLET:
    case SUPSYS_FUN_PASSWORD_TYPE:
    case SUPSYS_FUN_SELF_LOGIN:
    case SUPSYS_FUN_SELF_CHANGE:
    case SUPSYS_FUN_CLEAR_TRIES:
    case SUPSYS_FUN_SET_HARDWARE_STORE_FLAGS:
        return sizeof(TSupSysFlagWord_);
    case SUPSYS_FUN_GET_PARAM:
        switch (*static_cast<const uint32_t *>(block)) {
        case RDR_PARAM_SESPAKE_COUNTERS:
            return sizeof(TRdrSespakeCountersBlock_);
        case RDR_PARAM_DEFAULT_PASSWORD_OLD:
        case RDR_PARAM_DEFAULT_PASSWORD:
        case RDR_PARAM_DEFAULT_PASSWORD_INTO:
            return sizeof(TRdrDefaultPasswordBlock_);
        default:
            return sizeof(TRdrParamBlock_);
        }
    case SUPSYS_FUN_SET_CONTAINER_PARAM:
        return sizeof(TRdrContainerParamBlock_);
    case SUPSYS_FUN_GET_AUTH_INFO:
    case SUPSYS_FUN_SET_AUTH_INFO:
        return sizeof(TRdrAuthBlock_);
    case SUPSYS_FUN_PROVIDER_INFO:
        return sizeof(TRdrProviderInfoBlock_);
    case SUPSYS_FUN_GET_ALGID_INFO:
        return sizeof(TRdrAlgIdBlock_);
    case SUPSYS_FUN_SET_SM_STATE:
        return sizeof(TSupSysSmStateBlock_);
    case SUPSYS_FUN_GET_TEXT_INFO:
    case SUPSYS_FUN_UNIQUE_GET:
    case SUPSYS_FUN_USER_DEFINED_NAME_GET:
    case SUPSYS_FUN_GET_DEFAULT_FOLDER:
        return sizeof(TSupSysStringBlock_);
    case SUPSYS_FUN_GET_RANDOM:
        return sizeof(TSupSysRandomBlock_);
    case SUPSYS_FUN_SET_DEFAULT_FOLDER:
        return sizeof(TSupSysNameBlock_);
    case SUPSYS_FUN_FOLDER_ENUM_OPEN:
    case SUPSYS_FUN_FOLDER_ENUM_NEXT:
    case SUPSYS_FUN_FOLDER_ENUM_CLOSE:
        return sizeof(TRdrFolderEnum_);
    case SUPSYS_FUN_FOLDER_OPEN:
        return sizeof(TRdrFolderOpenBlock_);
    case SUPSYS_FUN_PASSWD_PHRASE:
    case SUPSYS_FUN_PASSWD_TERM:
        return sizeof(TRdrPhraseBlock_);
    case SUPSYS_FUN_LOGIN:
    case SUPSYS_FUN_LOGIN_OLD:
        return sizeof(TRdrLoginBlock_);
    case SUPSYS_FUN_AUTH_CHALLENGE:
        return sizeof(TRdrSespakeFirstBlock_);
    case SUPSYS_FUN_HASH_INIT:
        return sizeof(TRdrHashInitBlock_);
    case SUPSYS_FUN_HASH_DATA:
        return sizeof(TRdrHashDataBlock_);
    case SUPSYS_FUN_HASH_GETVAL:
        return sizeof(TRdrHashValueBlock_);
    case SUPSYS_FUN_CHANGE_PIN:
    case SUPSYS_FUN_CHANGE_PASSWD_OLD:
        return sizeof(TRdrChangeBlock_);
    case SUPSYS_FUN_FILE_OPEN:
        return sizeof(TRdrFileOpenBlock_);
    case SUPSYS_FUN_FILE_UNLINK:
        return sizeof(TRdrFileUnlinkBlock_);
    case SUPSYS_FUN_FILE_READ:
    case SUPSYS_FUN_FILE_WRITE:
        return sizeof(TRdrFileIoBlock_);
    case SUPSYS_FUN_FILE_CHSIZE:
    case SUPSYS_FUN_FILE_SIZE:
    case SUPSYS_FUN_GET_FREE_SPACE:
        return sizeof(TSupSysSizeBlock_);
    case SUPSYS_FUN_NEW_KEY:
        return sizeof(TRdrKeyGenBlock_);
    case SUPSYS_FUN_KEY_SET:
        return sizeof(TRdrKeySetBlock_);
    case SUPSYS_FUN_SIGNATURE:
        return sizeof(TRdrSignatureBlock_);
    case SUPSYS_FUN_WEAK_SIGNATURE_1:
        return sizeof(TRdrWeakSignature1Block_);
    case SUPSYS_FUN_WEAK_SIGNATURE_2:
        return sizeof(TRdrWeakSignature2Block_);
    case SUPSYS_FUN_DH:
        return sizeof(TRdrAgreementBlock_);
    case SUPSYS_FUN_PUBKEY_PARAMS:
        return sizeof(TRdrPubKeyBlock_);
    case SUPSYS_FUN_INFO_FLAGS:
        return sizeof(TSupSysFlagBlock_);
    default:
        return 0;
    }
}

}  // namespace

DWORD RecordingReader::wrapper(void *context, void *block) {
    auto *reader = static_cast<RecordingReader *>(context);
    auto *wrapped = static_cast<TSupSysWrapperBlock_ *>(block);
    Call call{wrapped->id, wrapped->block, {}};
    if (wrapped->block) {
        const auto *bytes = static_cast<const unsigned char *>(wrapped->block);
        call.bytes.assign(bytes, bytes + block_size(wrapped->id, wrapped->block));
    }
    reader->calls_.push_back(std::move(call));
    const auto answer = reader->answers_.find(wrapped->id);
    return answer == reader->answers_.end() ? ERROR_NOT_SUPPORTED : answer->second(wrapped->block);
}

RecordingReader::RecordingReader() {
    static const TSupSysFunction_ entries[] = {{SUPSYS_FUN_CALL_WRAPPER, &RecordingReader::wrapper}};
    static const TSupSysFunctionTable_ table{1, entries};
    instance_.handler_context = this;
    instance_.table = &table;
    instance_.state = SUPSYS_STATE_PLAIN_READY;
}

std::vector<DWORD> RecordingReader::ids() const {
    std::vector<DWORD> found;
    for (const Call &call : calls_) found.push_back(call.id);
    return found;
}
