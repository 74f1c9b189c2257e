#pragma once
// A small AMQP 0-9-1 client on rabbitmq-c: field tables, messages, the
// broker connection and its channels.

#include "tools/rabbitmq/broker_connection.hpp"
#include "tools/rabbitmq/channel.hpp"
#include "tools/rabbitmq/field_table.hpp"
#include "tools/rabbitmq/message.hpp"
