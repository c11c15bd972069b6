#include "console/db/service_db_schema.h"

#include "console/db/student_states.h"

#include <QStringList>

namespace cv_mivo {

namespace {

// "CREATE TABLE <name> (<col>, <col>, ...)" from the column definitions in order.
QString createTable(const char* name, const QStringList& columns) {
    return QStringLiteral("CREATE TABLE %1 (%2)").arg(QLatin1String(name), columns.join(QStringLiteral(", ")));
}

TableSpec table(const char* name, int version, const QStringList& columns, const QStringList& indexes = {}) {
    TableSpec t;
    t.name = QLatin1String(name);
    t.version = version;
    t.createSqls << createTable(name, columns) << indexes;
    return t;
}

// answer_dynamic and answer_static share their columns and key.
QStringList answerColumns() {
    return {        QStringLiteral("student_code TEXT NOT NULL"),
        QStringLiteral("question_id TEXT NOT NULL"),
        QStringLiteral("sub_id TEXT NOT NULL DEFAULT ''"),
        QStringLiteral("question_type INTEGER NOT NULL"),
        QStringLiteral("sub_type INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("ability_level INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("knowledge_id TEXT"),
        QStringLiteral("difficulty_level INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("question_type_caption TEXT"),
        QStringLiteral("answer TEXT"),
        QStringLiteral("answer_caption TEXT"),
        QStringLiteral("student_answer TEXT"),
        QStringLiteral("score REAL NOT NULL DEFAULT 0"),
        QStringLiteral("student_score REAL NOT NULL DEFAULT 0"),
        QStringLiteral("material_attach TEXT"),
        QStringLiteral("init_material_url TEXT"),
        QStringLiteral("state INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("correct_state INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("up_cloud_state INTEGER NOT NULL DEFAULT 0"),
        QStringLiteral("answer_details TEXT"),
        QStringLiteral("create_secs INTEGER NOT NULL"),
        QStringLiteral("update_secs INTEGER NOT NULL"),
        QStringLiteral("PRIMARY KEY (student_code, question_id, sub_id)")
    };
}

} // namespace

namespace {

DbSchema buildServiceDbSchema() {
    DbSchema s;
    s.append(table("service_info", 0, {
                   QStringLiteral("id TEXT PRIMARY KEY"),
                   QStringLiteral("name TEXT NOT NULL"),
                   QStringLiteral("description TEXT"),
                   QStringLiteral("start_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("end_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("state INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("other_info TEXT"),
                   QStringLiteral("cloud_class TEXT"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}));
    s.append(table("service_config", 1, {
                   QStringLiteral("id TEXT PRIMARY KEY REFERENCES service_info(id)"),
                   QStringLiteral("exam_from INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("plan_type TEXT"),
                   QStringLiteral("paper_id TEXT"),
                   QStringLiteral("type TEXT"),
                   QStringLiteral("type_caption TEXT"),
                   QStringLiteral("show_analysis INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("show_result INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("passing_score REAL"),
                   QStringLiteral("duration_seconds INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("manual_type INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("schema_version INTEGER NOT NULL DEFAULT 1"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}));
    s.append(table("class", 0, {
                   QStringLiteral("class_id TEXT PRIMARY KEY"),
                   QStringLiteral("service_id TEXT NOT NULL REFERENCES service_info(id)"),
                   QStringLiteral("name TEXT NOT NULL"),
                   QStringLiteral("type INTEGER NOT NULL DEFAULT 1"),
                   QStringLiteral("state INTEGER NOT NULL DEFAULT 1"),
                   QStringLiteral("start_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("end_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("paper_ids TEXT")}, {QStringLiteral("CREATE INDEX idx_class_exam ON class(service_id)")}));
    s.append(table("student_base", 0, {
                   QStringLiteral("student_code TEXT PRIMARY KEY"),
                   QStringLiteral("student_id TEXT"),
                   QStringLiteral("name TEXT NOT NULL"),
                   QStringLiteral("sex INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("password TEXT"),
                   QStringLiteral("photo TEXT"),
                   QStringLiteral("class_id TEXT"),
                   QStringLiteral("class_name TEXT"),
                   QStringLiteral("site_code TEXT"),
                   QStringLiteral("site_name TEXT"),
                   QStringLiteral("tenant_id INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("city_id TEXT"),
                   QStringLiteral("area_id TEXT"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}));
    s.append(table("student_state", 0, {
                   QStringLiteral("student_code TEXT PRIMARY KEY REFERENCES student_base(student_code)"),
                   QStringLiteral("exam_state INTEGER NOT NULL DEFAULT %1").arg(stored(ExamState::NotStarted)),
                   QStringLiteral("up_state INTEGER NOT NULL DEFAULT %1").arg(stored(UpState::NotUploaded)),
                   QStringLiteral("re_state INTEGER NOT NULL DEFAULT %1").arg(stored(ReState::NoRetest)),
                   QStringLiteral("remaining INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("start_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("end_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("ip TEXT"),
                   QStringLiteral("update_secs INTEGER NOT NULL"),
                   QStringLiteral("token TEXT"),
                   QStringLiteral("pc_name TEXT")}));
    s.append(table("paper", 0, {
                   QStringLiteral("paper_id TEXT PRIMARY KEY"),
                   QStringLiteral("title TEXT NOT NULL"),
                   QStringLiteral("score REAL NOT NULL DEFAULT 0"),
                   QStringLiteral("total_time INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("json_str TEXT NOT NULL"),
                   QStringLiteral("tag_id TEXT"),
                   QStringLiteral("tag_name TEXT"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}));
    s.append(table("question", 0, {
                   QStringLiteral("question_id TEXT PRIMARY KEY"),
                   QStringLiteral("type INTEGER NOT NULL"),
                   QStringLiteral("score REAL NOT NULL DEFAULT 0"),
                   QStringLiteral("answer TEXT"),
                   QStringLiteral("ability_level INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("knowledge_id TEXT"),
                   QStringLiteral("difficulty_level INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("json_str TEXT NOT NULL"),
                   QStringLiteral("has_enz INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("de_enz INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("select_type INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}, {QStringLiteral("CREATE INDEX idx_question_select ON question(type, ability_level, knowledge_id, difficulty_level)")}));
    s.append(table("student_paper", 0, {
                   QStringLiteral("student_code TEXT NOT NULL"),
                   QStringLiteral("paper_id TEXT NOT NULL"),
                   QStringLiteral("paper_title TEXT"),
                   QStringLiteral("total_score REAL NOT NULL DEFAULT 0"),
                   QStringLiteral("score REAL NOT NULL DEFAULT 0"),
                   QStringLiteral("paper TEXT"),
                   QStringLiteral("has_choice_ques INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("wait_select_ques_ids TEXT"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL"),
                   QStringLiteral("PRIMARY KEY (student_code, paper_id)")}));
    s.append(table("answer_dynamic", 0, answerColumns(), {QStringLiteral("CREATE INDEX idx_ans_dyn_stu ON answer_dynamic(student_code, update_secs)"), QStringLiteral("CREATE INDEX idx_ans_dyn_q ON answer_dynamic(student_code, question_id)")}));
    s.append(table("answer_static", 0, answerColumns(), {QStringLiteral("CREATE INDEX idx_ans_sta_stu ON answer_static(student_code, update_secs)")}));
    s.append(table("upload_task", 0, {
                   QStringLiteral("task_id TEXT PRIMARY KEY"),
                   QStringLiteral("student_code TEXT NOT NULL"),
                   QStringLiteral("kind TEXT NOT NULL"),
                   QStringLiteral("payload TEXT NOT NULL"),
                   QStringLiteral("state INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("retry_count INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("create_secs INTEGER NOT NULL"),
                   QStringLiteral("update_secs INTEGER NOT NULL")}, {QStringLiteral("CREATE INDEX idx_task_state ON upload_task(state)")}));
    s.append(table("monitor_log", 0, {
                   QStringLiteral("log_id TEXT PRIMARY KEY"),
                   QStringLiteral("student_code TEXT NOT NULL"),
                   QStringLiteral("monitor_state INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("mark INTEGER NOT NULL DEFAULT 0"),
                   QStringLiteral("detail TEXT"),
                   QStringLiteral("create_secs INTEGER NOT NULL")}, {QStringLiteral("CREATE INDEX idx_monitor_stu ON monitor_log(student_code, create_secs)")}));
    return s;
}

} // namespace

DbSchema serviceDbSchema() {
    // Built once: every registration of a service file asks for it.
    static const DbSchema schema = buildServiceDbSchema();
    return schema;
}

QString serviceConnectionName(const QString& userCode, const QString& serviceId) {
    return QString::fromLatin1(kServiceConnectionNamePattern).arg(userCode, serviceId);
}

QString statsReadConnectionName(const QString& userCode, const QString& serviceId) {
    return QString::fromLatin1(statsReadConnectionPattern).arg(userCode, serviceId);
}

QStringList serviceConnectionNames(const QString& userCode, const QString& serviceId) {
    const QString general = serviceConnectionName(userCode, serviceId);
    return {general, general + QStringLiteral("_a"), general + QStringLiteral("_q"),
            statsReadConnectionName(userCode, serviceId),
            QString::fromLatin1(statsArchiveConnectionPattern).arg(userCode, serviceId)};
}

} // namespace cv_mivo
