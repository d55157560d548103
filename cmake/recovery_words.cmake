# Embeds the BIP-39 English word list (src/principal/bip39_english.txt) into the library.
set(KESTRIN_WORDS_TXT ${CMAKE_SOURCE_DIR}/src/principal/bip39_english.txt)
set(KESTRIN_WORDS_CPP ${CMAKE_BINARY_DIR}/gen/recovery_words_data.cpp)
add_custom_command(
  OUTPUT ${KESTRIN_WORDS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${KESTRIN_WORDS_TXT} -DOUT=${KESTRIN_WORDS_CPP}
          -DNAMESPACE=kestrin::principal_key::detail -DSYMBOL=english_words
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  DEPENDS ${KESTRIN_WORDS_TXT} ${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake
  COMMENT "Embedding the recovery word list"
  VERBATIM)
target_sources(kestrin_objects PRIVATE ${KESTRIN_WORDS_CPP})
