#pragma once
// Lines of text kept in one block. A phone book of 100,000 short lines held as one std::string each costs
// an allocation and a string object per line, about twice the text itself; here it costs the text and one
// offset per line. Lines are Windows-1252 bytes and may hold any byte, NUL included.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ringcast::server {

class LineList {
public:
    LineList() = default;
    explicit LineList(const std::vector<std::string>& lines) {
        std::size_t total = 0;
        for (const std::string& line : lines)
            total += line.size();
        reserve(lines.size(), total);
        for (const std::string& line : lines)
            push_back(line);
    }

    void reserve(std::size_t lines, std::size_t bytes) {
        m_ends.reserve(lines);
        m_text.reserve(bytes);
    }

    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_text).substr(begin, m_ends[i] - begin);
    }
    std::string_view back() const { return (*this)[size() - 1]; }

    void push_back(std::string_view line) {
        m_text.append(line);
        m_ends.push_back(m_text.size());
    }
    // Removes line i; the lines after it move up.
    void erase(std::size_t i) {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        const std::size_t length = m_ends[i] - begin;
        m_text.erase(begin, length);
        m_ends.erase(m_ends.begin() + static_cast<std::ptrdiff_t>(i));
        for (std::size_t k = i; k < m_ends.size(); ++k)
            m_ends[k] -= length;
    }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = std::string_view;

        const_iterator() = default;
        const_iterator(const LineList* list, std::size_t at) : m_list(list), m_at(at) {}
        std::string_view operator*() const { return (*m_list)[m_at]; }
        const_iterator& operator++() {
            ++m_at;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++m_at;
            return before;
        }
        bool operator==(const const_iterator& o) const { return m_at == o.m_at; }

    private:
        const LineList* m_list = nullptr;
        std::size_t m_at = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    bool operator==(const LineList& o) const { return m_ends == o.m_ends && m_text == o.m_text; }
    friend bool operator==(const LineList& list, const std::vector<std::string>& lines) {
        return list.size() == lines.size() && std::equal(list.begin(), list.end(), lines.begin());
    }
    friend std::ostream& operator<<(std::ostream& out, const LineList& list) {
        out << '{';
        for (std::size_t i = 0; i < list.size(); ++i)
            out << (i ? ", \"" : "\"") << list[i] << '"';
        return out << '}';
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_ends; // where each line ends in m_text
};

} // namespace ringcast::server
