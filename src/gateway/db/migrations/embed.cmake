# Builds the SQL texts of db/migrations into the storage library, byte for
# byte: the checksums that databases record cover every byte, CR LF included.
file(GLOB QM_MIGRATION_FILES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.sql)
list(SORT QM_MIGRATION_FILES)
string(REPLACE ";" "|" _qm_migration_arg "${QM_MIGRATION_FILES}")
set(QM_MIGRATIONS_CPP ${CMAKE_CURRENT_BINARY_DIR}/db/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${QM_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${QM_MIGRATIONS_CPP} -DFILES=${_qm_migration_arg}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  DEPENDS ${QM_MIGRATION_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_migrations.cmake
  COMMENT "Embedding the database migrations"
  VERBATIM)
target_sources(qm_gateway_db PRIVATE ${QM_MIGRATIONS_CPP})
